  (import "sonvex" "send_message" (func $send_message (param i32 i32 i32) (result i32)))
  ;; A trigger of the panel, whose payload is the cutoff in Hz, goes on to the low-pass.
  (func (export "handle_message") (param $ptr i32) (param $len i32) (result i32)
    (drop (call $send_message (i32.const 0x200) (local.get $ptr) (local.get $len)))
    (i32.const 0))

  (data (i32.const 0x200) "{\22type\22:\22local\22,\22pluginId\22:\22dev.test.lowpass\22}\00")
