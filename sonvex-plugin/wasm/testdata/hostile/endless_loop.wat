;; An endless loop runs out of fuel, call after call.
;; ops: process:960:2 process:960:2
;; want: process:960:2: error: plugin runtime error: process: out of fuel
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "process") (param i32 i32 i32 f64) (result i32) (loop $l (br $l)) (i32.const 0)))
