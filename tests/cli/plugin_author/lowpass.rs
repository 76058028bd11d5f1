// A biquad low-pass (RBJ, Q 0.707) per channel of an interleaved block, its cutoff
// from the configuration value "cutoff" (Hz) at start and from any message that
// holds a number later. Replaces the template's init, process and handle_message.

static mut COEFFS: [f32; 5] = [1.0, 0.0, 0.0, 0.0, 0.0]; // b0 b1 b2 a1 a2
static mut STATE: [[f32; 4]; 2] = [[0.0; 4]; 2]; // x1 x2 y1 y2 of each channel

fn set_cutoff(hz: f32) {
    let w = 2.0 * std::f32::consts::PI * hz.clamp(20.0, 20000.0) / 48000.0;
    let alpha = w.sin() / (2.0 * 0.7071);
    let cos = w.cos();
    let a0 = 1.0 + alpha;
    unsafe {
        COEFFS = [
            (1.0 - cos) / 2.0 / a0,
            (1.0 - cos) / a0,
            (1.0 - cos) / 2.0 / a0,
            -2.0 * cos / a0,
            (1.0 - alpha) / a0,
        ];
    }
}

fn parse_hz(bytes: &[u8]) -> Option<f32> {
    std::str::from_utf8(bytes).ok()?.trim().trim_matches('"').parse::<f32>().ok()
}

#[no_mangle]
pub extern "C" fn init() -> i32 {
    let key = CText::new("cutoff");
    let hz = parse_hz(&read_cstr(unsafe { get_config(key.ptr()) })).unwrap_or(1000.0);
    set_cutoff(hz);
    unsafe { log(2, CText::new(&format!("low-pass at {} Hz", hz)).ptr()) };
    0
}

#[no_mangle]
pub extern "C" fn process(data: *mut f32, samples: i32, channels: i32, _queued_ms: f64) -> i32 {
    if data.is_null() || samples <= 0 || channels <= 0 {
        return 1;
    }
    let block = unsafe { std::slice::from_raw_parts_mut(data, samples as usize) };
    let [b0, b1, b2, a1, a2] = unsafe { COEFFS };
    let state = unsafe { &mut STATE };
    let step = channels as usize;
    // Each of the first two channels on its own: every step-th float from its own.
    for lane in 0..step.min(2) {
        let [mut x1, mut x2, mut y1, mut y2] = state[lane];
        let mut i = lane;
        while i < block.len() {
            let x = block[i];
            let y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            block[i] = y;
            i += step;
        }
        state[lane] = [x1, x2, y1, y2];
    }
    0
}

#[no_mangle]
pub extern "C" fn handle_message(ptr: i32, len: i32) -> i32 {
    if let Some(hz) = parse_hz(read_payload(ptr, len)) {
        set_cutoff(hz);
        let (key, value) = (CText::new("cutoff"), CText::new(&format!("{}", hz)));
        unsafe {
            set_config(key.ptr(), value.ptr());
            log(2, CText::new(&format!("low-pass at {} Hz", hz)).ptr());
        }
    }
    0
}
