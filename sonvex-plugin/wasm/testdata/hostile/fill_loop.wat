;; memory.fill of 64 MiB again and again: each one is charged, so the call ends early.
;; ops: process:960:2 process:960:2
;; want: process:960:2: error: plugin runtime error: process: out of fuel
(module
  (memory (export "memory") 1024)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "process") (param i32 i32 i32 f64) (result i32)
    (loop $again
      (memory.fill (i32.const 0) (i32.const 7) (i32.const 67108864))
      (br $again))
    (i32.const 0)))
