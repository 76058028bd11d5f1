;; memory.grow a page at a time until it fails: each grow costs the memory's new
;; size, so growth stops with "out of fuel" at a few dozen pages, call after call.
;; A grow far beyond the limit of 1024 pages answers -1 at no cost.
;; ops: process:960:2 process:960:2 process:960:2
;; want: process:960:2: error: plugin runtime error: process: out of fuel
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "process") (param i32 i32 i32 f64) (result i32)
    (if (i32.ne (memory.grow (i32.const 2147483647)) (i32.const -1)) (then (unreachable)))
    (block $full
      (loop $again
        (br_if $full (i32.eq (memory.grow (i32.const 1)) (i32.const -1)))
        (br $again)))
    (i32.const 1)))
