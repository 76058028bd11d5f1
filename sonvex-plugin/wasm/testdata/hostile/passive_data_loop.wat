;; memory.init from a passive segment in a loop: charged by the bytes it copies.
;; ops: process:960:2
;; want: process:960:2: error: plugin runtime error: process: out of fuel
(module
  (memory (export "memory") 16)
  (data $d "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "process") (param i32 i32 i32 f64) (result i32)
    (loop $again
      (memory.init $d (i32.const 4096) (i32.const 0) (i32.const 64))
      (br $again))
    (i32.const 0)))
