/*
 * Checks the exact text of each event line, with quiet off and on, and then how the sink behaves
 * when several threads use it at once. A table of cases drives the first test; the second floods
 * one sink and accounts for the lines sent. Both write to a captured stream through a real
 * ConsoleWriter, so the writer has to be flushed before the text is read.
 */
#include "sonvex-cli/console_event_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sonvex-cli/testing/captured_console.hpp"

namespace sonvex_cli {
namespace {

using namespace sonvex_core::session;
using sonvex_audio::dsp::AecStatusReason;
using sonvex_core::terminal::ConsoleWriter;
// Upper bound for a flush: a stuck writer fails the assertion instead of blocking the test run. A
// working writer returns long before it.
constexpr auto kHangLimit = std::chrono::seconds(30);

// One event and the exact output expected for it. The event takes the ServerEventSink interface,
// so the calls go through the virtual methods as the server's would.
struct Case {
  const char* name;
  std::function<void(ServerEventSink&)> event;
  const char* loud;   // the line with quiet off ("" for none)
  const char* quiet;  // with quiet on
};

// Values picked to show the formatting: 4.56 rounds to 4.6, 1.234 to 1.23, and a negative network
// latency keeps its sign. The two drop counts add up to the 3 that is printed.
AudioMetrics metrics() {
  AudioMetrics m;
  m.latency_ms = 142;
  m.network_latency_ms = -3;
  m.buffer_duration_ms = 100;
  m.jitter_ms = 4.56;
  m.packet_loss_rate = 1.234;  // percent
  m.drops.counts[static_cast<std::size_t>(sonvex_core::session::DropReason::Late)] = 2;
  m.drops.counts[static_cast<std::size_t>(sonvex_core::session::DropReason::ChannelFull)] = 1;
  // Bit rate and sample rate are set but do not appear in the stats line.
  m.bitrate = 32000;
  m.sample_rate = 48000;
  return m;
}

const Case kCases[] = {
    {"connected",
     [](auto& s) {
       s.device_connected({"Pixel 7", "192.168.1.20", 50, ClientPlatform::Android});
     },
     "[mic] connected: Pixel 7 (192.168.1.20)\n", "[mic] connected: Pixel 7 (192.168.1.20)\n"},
    {"disconnected", [](auto& s) { s.device_disconnected(); }, "[mic] disconnected\n",
     "[mic] disconnected\n"},
    {"metrics", [](auto& s) { s.audio_metrics(metrics()); },
     "[stats] latency 142 ms (network -3 ms) buffer 100 ms jitter 4.6 ms loss 1.23% dropped 3 "
     "(channel_full 1, late 2)\n",
     ""},
    {"udp warning", [](auto& s) { s.udp_audio_warning(); },
     "[warn] no UDP audio for a while - check network connection\n",
     "[warn] no UDP audio for a while - check network connection\n"},
    {"muted", [](auto& s) { s.mute_state_changed(true); }, "[mic] muted: true\n",
     "[mic] muted: true\n"},
    {"level", [](auto& s) { s.audio_level(73); }, "[level] 73\n", ""},
    {"spectrum", [](auto& s) { s.audio_spectrum(std::vector<float>(64, 0.5f), {1.0f}); }, "", ""},
    {"stopped", [](auto& s) { s.server_stopped(); }, "[server] stopped\n", "[server] stopped\n"},
    {"web clients", [](auto& s) { s.web_client_count(2); }, "[web] clients: 2\n",
     "[web] clients: 2\n"},
    {"install", [](auto& s) { s.virtual_audio_install_progress("Waiting for audio devices..."); },
     "[install] Waiting for audio devices...\n", "[install] Waiting for audio devices...\n"},
    {"aec enabled despite a reason",
     [](auto& s) {
       // A leftover reason must not turn the enabled line into a warning.
       s.aec_status_changed({true, true, AecStatusReason::ReferenceLost});
     },
     "[aec] enabled\n", "[aec] enabled\n"},
    {"aec unavailable",
     [](auto& s) {
       s.aec_status_changed({false, false, AecStatusReason::UnsupportedOs});
     },
     "[warn] AEC disabled: unsupported_os\n", "[warn] AEC disabled: unsupported_os\n"},
    {"aec off without reason",
     [](auto& s) {
       // Without a reason there is nothing to warn about, so no line is expected.
       s.aec_status_changed({true, false, std::nullopt});
     },
     "", ""},
    {"monitor", [](auto& s) { s.monitoring_enabled_changed(true); }, "[monitor] on\n",
     "[monitor] on\n"},
    {"monitor off", [](auto& s) { s.monitoring_enabled_changed(false); }, "[monitor] off\n",
     "[monitor] off\n"},
    {"download running",
     [](auto& s) {
       s.plugin_download_progress({"com.x", 10, 100, false});
     },
     "", ""},
    {"download done",
     [](auto& s) {
       // The two sizes differ on purpose: the line has to show the 4096 bytes received, not the
       // other number.
       s.plugin_download_progress({"com.x", 4096, 1, true});
     },
     "[plugins] downloaded com.x (4096 bytes)\n", "[plugins] downloaded com.x (4096 bytes)\n"},
};

TEST(ConsoleEventSink, WritesOneLinePerEventAndQuietDropsLevelAndStats) {
  for (const auto& c : kCases) {
    for (bool quiet : {false, true}) {
      // A fresh stream, writer and sink for each run, so text from one case cannot leak into the
      // next.
      testing::CapturedStream out;
      auto writer = ConsoleWriter::start(out.file());
      ConsoleEventSink sink(quiet, writer);
      c.event(sink);
      // The writer works asynchronously; without this wait the stream could be read before the
      // line has arrived.
      ASSERT_TRUE(writer->flush_for(kHangLimit));
      EXPECT_EQ(out.text(), quiet ? c.quiet : c.loud) << c.name << (quiet ? " (quiet)" : "");
    }
  }
}

// Routine lines of several threads at once: each is written whole or dropped and
// counted, and the connection lines among them are all kept.
TEST(ConsoleEventSink, LinesOfConcurrentThreadsStayWholeAndDropsAreCounted) {
  testing::CapturedStream out;
  auto writer = ConsoleWriter::start(out.file());
  ConsoleEventSink sink(false, writer);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        sink.audio_metrics(metrics());
        // Fires at i = 0, 50, 100 and 150, which is 4 times per thread and 16 times over the 4
        // threads.
        if (i % 50 == 0) sink.device_disconnected();
      }
    });
  }
  // All lines have been handed over once the threads are joined, so the flush that follows covers
  // every one of them.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(writer->flush_for(kHangLimit));
  auto text = out.text();
  const std::string stats =
      "[stats] latency 142 ms (network -3 ms) buffer 100 ms jitter 4.6 ms loss 1.23% dropped 3 "
      "(channel_full 1, late 2)\n";
  const std::string disconnected = "[mic] disconnected\n";
  std::size_t stats_lines = 0, disconnected_lines = 0;
  // Walks the text line by line: at each position a complete stats or disconnect line must start.
  // Two lines mixed together, or one cut short, match neither and fail with the offset.
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, stats.size(), stats) == 0) {
      ++stats_lines;
      at += stats.size();
    } else {
      ASSERT_EQ(text.compare(at, disconnected.size(), disconnected), 0) << "at " << at;
      ++disconnected_lines;
      at += disconnected.size();
    }
  }
  // 4 threads times 200 calls make 800 stats lines. How many the writer drops depends on timing,
  // so only the sum of written and dropped lines is fixed.
  EXPECT_EQ(stats_lines + writer->dropped_routine(), 800u);
  EXPECT_EQ(disconnected_lines, 16u);
  EXPECT_EQ(writer->dropped_important(), 0u);
}

}  // namespace
}  // namespace sonvex_cli
