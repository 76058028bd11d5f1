// What one frame of the screen costs on the loop's thread. The Dashboard
// frames are those of a phone streaming: each one has a new level, latency
// and spectrum, drawn into the in-memory backend and flushed as the changed
// cells' bytes (reported per frame). The Audio and Logs tabs are drawn the
// same way. Fixed iteration counts keep callgrind's counts repeatable.
#include <benchmark/benchmark.h>

#include <cmath>

#include "sonvex-tui/term/terminal.hpp"
#include "sonvex-tui/term/text.hpp"
#include "sonvex-tui/tui/draw.hpp"

namespace sonvex_tui::tui {
namespace {

constexpr int kFrames = 2000;

// One turn of the stream: a level, a metrics record and a spectrum.
void advance(TuiApp& app, int n) {
  apply_event(app, tui_event::Level{static_cast<std::uint32_t>(40 + (n * 7) % 50)});
  auto metrics = *app.metrics;
  metrics.latency_ms = 40 + (n % 13);
  metrics.jitter_ms = 1.0 + (n % 10) / 10.0;
  apply_event(app, tui_event::Metrics{metrics});
  std::vector<float> spectrum(64);
  for (std::size_t i = 0; i < spectrum.size(); ++i) {
    spectrum[i] = 0.5f + 0.45f * std::sin(static_cast<float>(i) * 0.3f + static_cast<float>(n));
  }
  apply_event(app, tui_event::Spectrum{{}, std::move(spectrum)});
}

TuiApp streaming_app() {
  term::use_utf8_characters();
  TuiApp app;
  app.lang = "en";
  app.mode = "wifi";
  app.port = 18554;
  app.local_ips = {"192.168.1.20"};
  app.device = sonvex_core::session::DeviceInfo{"Sonvex Android", "192.168.1.30", 12, {}};
  sonvex_core::session::AudioMetrics metrics;
  metrics.bitrate = 64000;
  metrics.sample_rate = 48000;
  metrics.buffer_duration_ms = 30;
  app.metrics = metrics;
  app.cpu_percent = 23.0f;
  app.mem_used = 3ull << 30;
  app.mem_total = 8ull << 30;
  app.proc_cpu_percent = 1.5f;
  app.proc_mem = 40ull << 20;
  for (int n = 0; n < 240; ++n) advance(app, n);  // full histories
  return app;
}

void count_bytes(benchmark::State& state, std::size_t bytes) {
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_DashboardFrame(benchmark::State& state) {
  TuiApp app = streaming_app();
  term::MemoryBackend backend(
      {static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1))});
  term::Terminal terminal(backend);
  (void)terminal.draw([&](term::Buffer& frame) { draw_ui(app, frame); });
  std::size_t bytes = 0;
  int n = 240;
  for (auto _ : state) {
    advance(app, n++);
    backend.written.clear();
    auto drawn = terminal.draw([&](term::Buffer& frame) { draw_ui(app, frame); });
    benchmark::DoNotOptimize(drawn);
    bytes += backend.written.size();
  }
  count_bytes(state, bytes);
}
BENCHMARK(BM_DashboardFrame)->Args({120, 40})->Args({240, 70})->Iterations(kFrames);

// A tab whose content does not change between frames: the drawing is all the
// cost and nothing is written.
void tab_frames(benchmark::State& state, TuiApp app) {
  term::MemoryBackend backend({120, 40});
  term::Terminal terminal(backend);
  (void)terminal.draw([&](term::Buffer& frame) { draw_ui(app, frame); });
  std::size_t bytes = 0;
  for (auto _ : state) {
    backend.written.clear();
    auto drawn = terminal.draw([&](term::Buffer& frame) { draw_ui(app, frame); });
    benchmark::DoNotOptimize(drawn);
    bytes += backend.written.size();
  }
  count_bytes(state, bytes);
}

void BM_AudioTabFrame(benchmark::State& state) {
  TuiApp app = streaming_app();
  app.tab = kAudio;
  tab_frames(state, std::move(app));
}
BENCHMARK(BM_AudioTabFrame)->Iterations(kFrames);

void BM_LogsTabFrame(benchmark::State& state) {
  TuiApp app = streaming_app();
  app.tab = kLogs;
  for (int i = 0; i < 500; ++i) push_log_line(app, "[inf] 日志 line " + std::to_string(i));
  tab_frames(state, std::move(app));
}
BENCHMARK(BM_LogsTabFrame)->Iterations(kFrames);

// A new log line in a full log: the list moves up one row.
void BM_FrameAfterALogLine(benchmark::State& state) {
  TuiApp app = streaming_app();
  app.tab = kLogs;
  for (int i = 0; i < 500; ++i) push_log_line(app, "[inf] 日志 line " + std::to_string(i));
  term::Buffer shown(120, 40);
  draw_ui(app, shown);
  int n = 0;
  for (auto _ : state) {
    push_log_line(app, "[warn] 新的 line " + std::to_string(n++));
    term::Buffer next(120, 40);
    draw_ui(app, next);
    benchmark::DoNotOptimize(term::frame_bytes(shown, next, false));
    shown = std::move(next);
  }
}
BENCHMARK(BM_FrameAfterALogLine)->Iterations(kFrames);

}  // namespace
}  // namespace sonvex_tui::tui
