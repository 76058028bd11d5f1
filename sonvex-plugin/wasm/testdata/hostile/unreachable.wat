;; A guest trap fails the call with the interpreter's text; the next call runs again.
;; ops: process:960:2 process:960:2
;; want: process:960:2: error: plugin runtime error: process: unreachable executed
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "process") (param i32 i32 i32 f64) (result i32) (unreachable)))
