;; A processing node whose event handler reads big.bin (7 MB in the serve test) 200
;; times, host work that its fuel does not meter, whenever an event comes (a phone's
;; arrival): the handler runs off the audio thread and never holds it up.
;; ops: process:960:2
;; want: init: ok
;; want: process:960:2: ok bypass=false 0 0.001 0.002
(module
  (import "sonvex" "fs_read" (func $read (param i32) (result i32)))
  (import "sonvex" "log" (func $log (param i32 i32)))
  (memory (export "memory") 160)
  (data (i32.const 16) "big.bin\00")
  (data (i32.const 32) "slow event done\00")
  ;; One place for every copy: the file (under 10 MiB) and the block.
  (func (export "alloc") (param i32) (result i32) (i32.const 65536))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32) (i32.const 0))
  (func (export "process") (param i32 i32 i32 f64) (result i32) (i32.const 0))
  (func (export "handle_event") (param i32) (result i32)
    (local $i i32)
    (block $done
      (loop $again
        (br_if $done (i32.ge_u (local.get $i) (i32.const 200)))
        (drop (call $read (i32.const 16)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $again)))
    (call $log (i32.const 2) (i32.const 32))
    (i32.const 0)))
