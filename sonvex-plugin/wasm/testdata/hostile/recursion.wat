;; Unbounded recursion ends with the interpreter's call stack, not the host's.
;; ops: process:960:2 process:960:2
;; want: process:960:2: error: plugin runtime error: process: call stack exhausted
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func $down (param i32) (result i32) (call $down (i32.add (local.get 0) (i32.const 1))))
  (func (export "process") (param i32 i32 i32 f64) (result i32) (call $down (i32.const 0))))
