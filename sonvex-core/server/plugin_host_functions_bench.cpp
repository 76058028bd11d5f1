// What a plugin's audio_state and connected_devices cost when called from the audio
// thread while a server start holds the life-cycle lock and another thread holds the
// active-client slot: both must answer without waiting (target: at most 2 us each).
// A phone's control channel is registered and its reservation held, so
// connected_devices builds one entry. And what get_config costs with a state file of
// 20 plugins' settings, which it reads again only when the file has changed.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/plugins/api.hpp"
#include "sonvex-core/plugins/host_testing.hpp"
#include "sonvex-core/plugins/state_saver.hpp"
#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/server/server_state.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::server {
namespace {

// A server state whose locks are held elsewhere for the benchmark's length.
struct HeldServer {
  HeldServer() {
    auto fake = std::make_shared<sonvex_audio::engine::FakeBackend>();
    ServerStateOptions options;
    options.output.backend = fake;
    state = ServerState::create(std::make_shared<session::RecordingEventSink>(),
                                std::make_shared<plugins::NullFrontendServices>(), std::nullopt,
                                std::move(options));
    std::const_pointer_cast<session::AudioReservation>(state->pipeline_ownership().reservation())
        ->hand_over(session::PeerAddress::v4({127, 0, 0, 1}), std::nullopt, 50123);
    auto [tx, rx] = runtime::Channel<sonvex_protocol::MessageWrapper>::make(4);
    receiver.emplace(std::move(rx));
    state->plugins().phone_sender()->with_lock([&](auto& slot) { slot = tx; });
    lifecycle = state->lifecycle().mutex.try_lock();
    holder = std::thread([this] {
      state->pipeline_ownership().active_client()->with_lock([this](auto&) {
        held.set_value();
        release.get_future().wait();
      });
    });
    held.get_future().wait();
  }
  ~HeldServer() {
    release.set_value();
    holder.join();
  }

  testing::ScopedConfigDir config;
  std::shared_ptr<ServerState> state;
  std::optional<runtime::Receiver<sonvex_protocol::MessageWrapper>> receiver;
  std::optional<runtime::AsyncLock> lifecycle;
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder;
};

void BM_AudioStateWhileLocksAreHeld(benchmark::State& bench) {
  HeldServer server;
  plugins::HostApiImpl api(server.state->plugins().shared_from_this(), "p", "/nowhere");
  for (auto _ : bench) benchmark::DoNotOptimize(api.audio_state());
}
BENCHMARK(BM_AudioStateWhileLocksAreHeld);

void BM_ConnectedDevicesWhileLocksAreHeld(benchmark::State& bench) {
  HeldServer server;
  plugins::HostApiImpl api(server.state->plugins().shared_from_this(), "p", "/nowhere");
  for (auto _ : bench) benchmark::DoNotOptimize(api.connected_devices());
}
BENCHMARK(BM_ConnectedDevicesWhileLocksAreHeld);

void BM_GetConfig(benchmark::State& bench) {
  testing::ScopedConfigDir config;
  plugins::testing::install(plugins::testing::host_plugin("k"), "k");
  nlohmann::json state = nlohmann::json::object();
  for (int p = 0; p < 20; ++p) {
    auto& record = state[p == 0 ? std::string("dev.test.k") : "dev.other.p" + std::to_string(p)];
    record["enabled"] = true;
    for (int k = 0; k < 20; ++k)
      record["config"]["key" + std::to_string(k)] = "value of some length";
  }
  plugins::testing::write_file(plugins::plugin_state_path(), state.dump(2));
  auto host = plugins::PluginHost::create({}, std::make_shared<plugins::NullFrontendServices>());
  host->start();
  plugins::HostApiImpl api(host, "dev.test.k", plugins::plugins_dir() / "k");
  for (auto _ : bench) benchmark::DoNotOptimize(api.get_config("key7"));
}
BENCHMARK(BM_GetConfig);

}  // namespace
}  // namespace sonvex_core::server
