;; One memory.grow of 1000 pages (64 MB of fresh memory) in a single call.
;; ops: process:960:2
;; want: process:960:2: error: plugin runtime error: process: out of fuel
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "process") (param i32 i32 i32 f64) (result i32)
    (drop (memory.grow (i32.const 1000)))
    (i32.const 1)))
