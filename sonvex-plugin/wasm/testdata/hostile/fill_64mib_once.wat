;; One memory.fill of 64 MiB: charged by its length, far beyond one budget.
;; ops: process:960:2
;; want: process:960:2: error: plugin runtime error: process: out of fuel
(module
  (memory (export "memory") 1024)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "process") (param i32 i32 i32 f64) (result i32)
    (memory.fill (i32.const 0) (i32.const 7) (i32.const 67108864))
    (i32.const 0)))
