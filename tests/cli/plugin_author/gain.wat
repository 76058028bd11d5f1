  ;; Half of every float of the interleaved block (-6.02 dB): $samples floats at $data.
  (func (export "process") (param $data i32) (param $samples i32) (param $channels i32)
        (param $queued f64) (result i32)
    (local $end i32)
    (local.set $end (i32.add (local.get $data) (i32.shl (local.get $samples) (i32.const 2))))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $data) (local.get $end)))
        (f32.store (local.get $data) (f32.mul (f32.load (local.get $data)) (f32.const 0.5)))
        (local.set $data (i32.add (local.get $data) (i32.const 4)))
        (br $next)))
    (i32.const 0))

