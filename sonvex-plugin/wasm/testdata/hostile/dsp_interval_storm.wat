;; A processing node that sets 64 intervals of 10 ms in init and spends most of its
;; fuel on every tick: the ticks run off the audio thread and never hold it up.
;; ops: process:960:2
;; want: init: ok
;; want: process:960:2: ok bypass=false 0 0.001 0.002
(module
  (import "sonvex" "set_interval" (func $every (param i64 i32) (result i64)))
  (memory (export "memory") 1)
  (data (i32.const 16) "tick\00")
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32)
    (local $i i32)
    (block $done
      (loop $again
        (br_if $done (i32.ge_u (local.get $i) (i32.const 64)))
        (drop (call $every (i64.const 10) (i32.const 16)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $again)))
    (i32.const 0))
  (func (export "process") (param i32 i32 i32 f64) (result i32) (i32.const 0))
  (func (export "handle_message") (param i32 i32) (result i32)
    (local $i i32)
    (block $done
      (loop $again
        (br_if $done (i32.ge_u (local.get $i) (i32.const 4000)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $again)))
    (i32.const 0)))
