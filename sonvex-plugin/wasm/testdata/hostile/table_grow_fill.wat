;; table.grow stops at the table limit; table.fill over the whole table in a loop is charged.
;; ops: process:960:2
;; want: process:960:2: error: plugin runtime error: process: out of fuel
(module
  (table $t 4096 funcref)
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "process") (param i32 i32 i32 f64) (result i32)
    (block $full
      (loop $again
        (br_if $full (i32.eq (table.grow $t (ref.null func) (i32.const 4096)) (i32.const -1)))
        (br $again)))
    (if (i32.ne (table.size $t) (i32.const 65536)) (then (unreachable)))
    (loop $fill
      (table.fill $t (i32.const 0) (ref.null func) (i32.const 65536))
      (table.copy $t $t (i32.const 1) (i32.const 0) (i32.const 65535))
      (br $fill))
    (i32.const 0)))
