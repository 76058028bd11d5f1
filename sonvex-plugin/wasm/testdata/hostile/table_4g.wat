;; A table of 2^32 - 1 elements would be allocated whole at instantiation.
;; want: error: plugin load failed: instantiate: table of 4294967295 elements exceeds the limit of 65536 elements
(module
  (table 4294967295 funcref)
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32)))
