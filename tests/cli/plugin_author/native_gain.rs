// A quarter of every float of the interleaved block (-12.04 dB). Replaces the
// template's process.
#[no_mangle]
pub unsafe extern "C" fn sonvex_plugin_process(
    data: *mut f32,
    samples: u32,
    _channels: u32,
    _queued_ms: f64,
    bypass: *mut u32,
) -> svp_result_t {
    if data.is_null() || samples == 0 {
        if !bypass.is_null() {
            *bypass = 1;
        }
        return svp_result_t::SVP_OK;
    }
    for s in std::slice::from_raw_parts_mut(data, samples as usize) {
        *s *= 0.25;
    }
    svp_result_t::SVP_OK
}
