;; An initial memory beyond the limit of 1024 pages does not instantiate.
;; want: error: plugin load failed: instantiate: memory of 65536 pages exceeds the limit of 1024 pages
(module
  (memory (export "memory") 65536)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32)))
