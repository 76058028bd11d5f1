/*
 * Drives TuiEventSink with a clock set by hand and reads what reached the channel. The fixture
 * owns both ends, so a test calls the sink, moves now if it needs to, and then drains the queue
 * with taken. No test sleeps, so throttling is checked to the millisecond.
 */
#include "sonvex-tui/event_sink.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace sonvex_tui {
namespace {

using namespace std::chrono_literals;

// The sink's clock captures this fixture's address, so a Fixture must stay where it was built.
// sink is declared last and so is destroyed first, while now still exists.
struct Fixture {
  Fixture() {
    auto [tx, rx] = sonvex_core::runtime::make_unbounded_channel<TuiEvent>();
    receiver.emplace(std::move(rx));
    sink = std::make_shared<TuiEventSink>(std::move(tx), [this] { return now; });
  }
  // Takes what is queued at the moment without waiting, so a second call returns just what came
  // later.
  std::vector<TuiEvent> taken() {
    std::vector<TuiEvent> out;
    while (auto e = receiver->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  std::chrono::steady_clock::time_point now{};
  std::optional<EventReceiver> receiver;
  std::shared_ptr<TuiEventSink> sink;
};

TEST(TuiEventSink, LevelAndSpectrumPassOncePerWindowEach) {
  Fixture f;
  f.sink->audio_level(1);
  f.sink->audio_spectrum({1}, {2});
  f.now += 10ms;
  f.sink->audio_level(2);
  f.sink->audio_spectrum({3}, {4});
  // Now 69 ms after the first send, the last millisecond of the window.
  f.now += 59ms;
  f.sink->audio_level(3);
  f.now += 1ms;  // 70 ms after the first send
  f.sink->audio_level(4);
  auto got = f.taken();
  // Levels 2 and 3 and the second spectrum fell inside their windows. The first level didn't block
  // the first spectrum, though both came at time 0.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<tui_event::Level>(got[0]).level, 1u);
  EXPECT_EQ(std::get<tui_event::Spectrum>(got[1]).processed, std::vector<float>{2});
  EXPECT_EQ(std::get<tui_event::Level>(got[2]).level, 4u);
}

TEST(TuiEventSink, ConcurrentLevelsInOneWindowSendOne) {
  Fixture f;
  // The barrier releases all four threads together, so their calls are likely to overlap. The
  // clock stands still, so no second window can open and one message is right in any interleaving.
  std::barrier start(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      f.sink->audio_level(5);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.taken().size(), 1u);
}

TEST(TuiEventSink, EachCallbackSendsItsMessageOrNothing) {
  Fixture f;
  f.sink->device_connected({"Phone", "1.2.3.4", 5, {}});
  f.sink->device_disconnected();
  f.sink->audio_metrics({});
  f.sink->udp_audio_warning();
  f.sink->mute_state_changed(true);
  f.sink->server_stopped();
  f.sink->web_client_count(3);
  f.sink->virtual_audio_install_progress("x");
  f.sink->aec_status_changed({true, true, std::nullopt});
  f.sink->monitoring_enabled_changed(true);
  f.sink->plugin_download_progress({});
  auto got = f.taken();
  std::vector<std::size_t> kinds;
  for (const auto& e : got) kinds.push_back(e.index());
  // These are positions in the TuiEvent variant, so reordering its types breaks this list. 5, 6
  // and 11 are Level, Spectrum and Log, which no call here sends; the last two calls add nothing.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2, 3, 4, 7, 8, 9, 10}));
  EXPECT_EQ(std::get<tui_event::Connected>(got[0]).device.name, "Phone");
  EXPECT_EQ(std::get<tui_event::WebClients>(got[6]).count, 3u);
}

TEST(TuiEventSink, AfterTheReceiverIsGoneEverythingIsDropped) {
  Fixture f;
  // Destroys the receiving end. The test passes if the calls below return without throwing or
  // crashing.
  f.receiver.reset();
  f.sink->server_stopped();
  f.sink->audio_level(1);
  f.sink->device_connected({});
  SUCCEED();
}

}  // namespace
}  // namespace sonvex_tui
