;; A start function would run before any budget is granted.
;; want: error: plugin load failed: instantiate: out of fuel
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func $s (loop $l (br $l)))
  (start $s))
