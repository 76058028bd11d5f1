;; Bulk memory on the block itself stays cheap: the block is cleared and passed back.
;; ops: process:960:2
;; want: process:960:2: ok bypass=false 0 0 0
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "process") (param $p i32) (param $n i32) (param i32 f64) (result i32)
    (memory.copy (i32.const 8192) (local.get $p) (i32.shl (local.get $n) (i32.const 2)))
    (memory.fill (local.get $p) (i32.const 0) (i32.shl (local.get $n) (i32.const 2)))
    (i32.const 0)))
