;; An endless loop in init fails the plugin's start with "out of fuel".
;; want: init: error: plugin runtime error: init: out of fuel
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32) (loop $l (br $l)) (i32.const 0)))
