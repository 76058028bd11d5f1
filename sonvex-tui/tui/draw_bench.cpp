// What one frame of the screen costs on the loop's thread: drawing the state
// into a 120x40 frame and working out the bytes against the frame shown, for
// a frame that changed nothing (the common case after an event that did not
// show) and for one whose help line and log changed.
#include <benchmark/benchmark.h>

#include "sonvex-tui/term/terminal.hpp"
#include "sonvex-tui/term/text.hpp"
#include "sonvex-tui/tui/draw.hpp"

namespace sonvex_tui::tui {
namespace {

TuiApp busy_app() {
  term::use_utf8_characters();
  TuiApp app;
  app.lang = "zh";
  app.mode = "wifi";
  app.port = 18554;
  app.tab = kLogs;
  for (int i = 0; i < 500; ++i) push_log_line(app, "[inf] 日志 line " + std::to_string(i));
  return app;
}

void BM_UnchangedFrame(benchmark::State& state) {
  TuiApp app = busy_app();
  term::Buffer shown(120, 40);
  draw_ui(app, shown);
  std::size_t bytes = 0;
  for (auto _ : state) {
    term::Buffer next(120, 40);
    draw_ui(app, next);
    bytes += term::frame_bytes(shown, next, false).size();
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnchangedFrame);

void BM_FrameAfterALogLine(benchmark::State& state) {
  TuiApp app = busy_app();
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
BENCHMARK(BM_FrameAfterALogLine);

}  // namespace
}  // namespace sonvex_tui::tui
