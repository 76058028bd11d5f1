#pragma once
// A ServerEventSink for tests: records every call, in arrival order, and lets a
// test wait (with a deadline) for a call made on another thread.
//
//   auto sink = std::make_shared<RecordingEventSink>();
//   … start something that reports through sink …
//   auto connected = sink->wait_for<calls::DeviceConnected>(2s);
//   ASSERT_TRUE(connected);
//   EXPECT_EQ(connected->info.platform, ClientPlatform::Android);
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "sonvex-core/session/event_sink.hpp"

namespace sonvex_core::session {

// One struct per operation, named after it.
namespace calls {
struct DeviceConnected {
  DeviceInfo info;
  bool operator==(const DeviceConnected&) const = default;
};
struct DeviceDisconnected {
  bool operator==(const DeviceDisconnected&) const = default;
};
struct AudioMetrics {
  session::AudioMetrics metrics;
  bool operator==(const AudioMetrics&) const = default;
};
struct UdpAudioWarning {
  bool operator==(const UdpAudioWarning&) const = default;
};
struct MuteStateChanged {
  bool muted = false;
  bool operator==(const MuteStateChanged&) const = default;
};
struct AudioLevel {
  std::uint32_t level = 0;
  bool operator==(const AudioLevel&) const = default;
};
struct AudioSpectrum {
  std::vector<float> raw;
  std::vector<float> processed;
  bool operator==(const AudioSpectrum&) const = default;
};
struct ServerStopped {
  bool operator==(const ServerStopped&) const = default;
};
struct WebClientCount {
  std::size_t count = 0;
  bool operator==(const WebClientCount&) const = default;
};
struct VirtualAudioInstallProgress {
  std::string text;
  bool operator==(const VirtualAudioInstallProgress&) const = default;
};
struct AecStatusChanged {
  AecStatus status;
  bool operator==(const AecStatusChanged&) const = default;
};
struct MonitoringEnabledChanged {
  bool enabled = false;
  bool operator==(const MonitoringEnabledChanged&) const = default;
};
struct PluginDownloadProgress {
  session::PluginDownloadProgress progress;
  bool operator==(const PluginDownloadProgress&) const = default;
};
}  // namespace calls

// The alternative's index is the operation's place in ServerEventSink.
using SinkCall =
    std::variant<calls::DeviceConnected, calls::DeviceDisconnected, calls::AudioMetrics,
                 calls::UdpAudioWarning, calls::MuteStateChanged, calls::AudioLevel,
                 calls::AudioSpectrum, calls::ServerStopped, calls::WebClientCount,
                 calls::VirtualAudioInstallProgress, calls::AecStatusChanged,
                 calls::MonitoringEnabledChanged, calls::PluginDownloadProgress>;

// Thread: any; every member may be called concurrently.
// Owns: the recorded calls, until clear().
class RecordingEventSink final : public ServerEventSink {
 public:
  using Clock = std::chrono::steady_clock;

  void device_connected(const DeviceInfo& info) override { record(calls::DeviceConnected{info}); }
  void device_disconnected() override { record(calls::DeviceDisconnected{}); }
  void audio_metrics(const AudioMetrics& metrics) override { record(calls::AudioMetrics{metrics}); }
  void udp_audio_warning() override { record(calls::UdpAudioWarning{}); }
  void mute_state_changed(bool muted) override { record(calls::MuteStateChanged{muted}); }
  void audio_level(std::uint32_t level) override { record(calls::AudioLevel{level}); }
  void audio_spectrum(std::vector<float> raw, std::vector<float> processed) override {
    record(calls::AudioSpectrum{std::move(raw), std::move(processed)});
  }
  void server_stopped() override { record(calls::ServerStopped{}); }
  void web_client_count(std::size_t count) override { record(calls::WebClientCount{count}); }
  void virtual_audio_install_progress(std::string text) override {
    record(calls::VirtualAudioInstallProgress{std::move(text)});
  }
  void aec_status_changed(AecStatus status) override { record(calls::AecStatusChanged{status}); }
  void monitoring_enabled_changed(bool enabled) override {
    record(calls::MonitoringEnabledChanged{enabled});
  }
  void plugin_download_progress(const session::PluginDownloadProgress& progress) override {
    record(calls::PluginDownloadProgress{progress});
  }

  // Every call so far, oldest first.
  [[nodiscard]] std::vector<SinkCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The calls of one operation, oldest first.
  template <class Call>
  [[nodiscard]] std::vector<Call> calls_of() const {
    std::lock_guard lock(mutex_);
    return matching<Call>();
  }

  template <class Call>
  [[nodiscard]] std::size_t count() const {
    return calls_of<Call>().size();
  }

  // The oldest recorded call of that operation that satisfies pred, waiting for
  // one to arrive until the timeout; none when the time runs out.
  template <class Call, class Pred>
  [[nodiscard]] std::optional<Call> wait_for(Clock::duration timeout, Pred pred) const {
    std::unique_lock lock(mutex_);
    std::optional<Call> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& call : calls_) {
        if (const auto* c = std::get_if<Call>(&call); c && pred(*c)) {
          found = *c;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  template <class Call>
  [[nodiscard]] std::optional<Call> wait_for(Clock::duration timeout) const {
    return wait_for<Call>(timeout, [](const Call&) { return true; });
  }

  // Whether at least n calls of that operation arrived before the timeout.
  template <class Call>
  [[nodiscard]] bool wait_for_count(std::size_t n, Clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return matching<Call>().size() >= n; });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void record(SinkCall call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }

  // Needs mutex_ held.
  template <class Call>
  std::vector<Call> matching() const {
    std::vector<Call> out;
    for (const auto& call : calls_) {
      if (const auto* c = std::get_if<Call>(&call)) out.push_back(*c);
    }
    return out;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<SinkCall> calls_;  // guarded by mutex_
};

}  // namespace sonvex_core::session
