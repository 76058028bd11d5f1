;; call_indirect through a table in a loop: every callee charges on entry.
;; ops: process:960:2
;; want: process:960:2: error: plugin runtime error: process: out of fuel
(module
  (type $v (func))
  (table 1 funcref)
  (elem (i32.const 0) $nop)
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func $nop)
  (func (export "process") (param i32 i32 i32 f64) (result i32)
    (loop $again (call_indirect (type $v) (i32.const 0)) (br $again))
    (i32.const 0)))
