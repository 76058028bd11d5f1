#pragma once
// The output thread, "sonvex-output", owns the output device for the life of the
// program; everything else reaches it through an OutputHandle that posts commands.
// Voice blocks take a shorter way while they need nothing of the thread: the audio
// thread queues them into the device ring through the engine's VoiceLane, and the
// thread sleeps on (it counts them as voice at its next wake-up). The blocks the lane
// hands over come through a fixed lock-free ring (HandedBlocks) and a bell, so the
// audio thread takes no lock either way.
//
// The thread keeps the stream open between sessions and watches it: a stream error,
// or data callbacks that stop for more than 2 s (outside a rest), close it, and it is reopened
// after 1 s, then after 2, 4, 8, 16 and 30 s between failed attempts. A stream that fell
// back to the default device moves, within 2 s, to a virtual microphone made meanwhile
// (or to the named device once it appears). After each wake-up it
// publishes how many milliseconds of audio wait in the device ring (queued_ms); the
// engine's data callback publishes the same after every callback, so the audio thread
// reads a fill that is at most one device period old.
//
//   auto output = OutputHandle::create(muted);
//   prepare_output_device(*output, prefs.output_device, settings.output_buffer_ms);
//   output->send_samples(block, 2);      // into the ring, or through the hand-over ring
//   output->stop();                      // at program exit
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sonvex-audio/engine/audio_engine.hpp"
#include "sonvex-audio/engine/device.hpp"
#include "sonvex-audio/engine/voice_lane.hpp"
#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-core/runtime/unbounded_channel.hpp"
#include "sonvex-core/session/drop_counts.hpp"
#include "sonvex-core/session/opened_output.hpp"
#include "sonvex-core/voice/handed_blocks.hpp"

namespace sonvex_core::voice {

namespace output_command {
// Opens the output stream unless one is open; the reply says whether one is open now.
struct Open {
  std::optional<std::string> device;  // absent: the automatic choice
  std::uint64_t buffer_ms = 300;
  std::promise<bool> reply;
};
struct Samples {
  std::vector<float> samples;  // interleaved
  std::uint64_t channels = 1;  // at least 1
  // Handed over by the voice lane (through the hand-over ring), which stays shut until
  // the engine has taken it.
  bool handed_over = false;
};
struct PlaySound {
  std::vector<float> samples;  // mono
  float volume = 1.0f;
};
struct SetMonitoring {
  bool enabled = false;
};
// Closes the stream and ends the thread.
struct Stop {};
}  // namespace output_command

using OutputCommand =
    std::variant<output_command::Open, output_command::Samples, output_command::PlaySound,
                 output_command::SetMonitoring, output_command::Stop>;

namespace detail {
using OutputChannelSender = runtime::UnboundedSender<OutputCommand>;
using OutputChannelReceiver = runtime::UnboundedReceiver<OutputCommand>;

// What both ends share besides the command channel: the blocks handed over by the voice
// lane and the bell that wakes the output thread for them and for commands.
struct OutputShared {
  OutputShared();
  ~OutputShared();
  OutputShared(const OutputShared&) = delete;
  OutputShared& operator=(const OutputShared&) = delete;
  // Real-time: one non-blocking write.
  void ring() noexcept;
  // Waits until the bell rings or `timeout` passes, and silences it.
  void wait_for(std::chrono::milliseconds timeout);

  HandedBlocks handed;
  std::atomic<bool> receiver_alive{true};
  int bell = -1;  // an eventfd; -1 when none could be made (the thread then polls)
};

// Held by every copy of a sender; the last one to go rings the bell, so the receiver
// learns at once that the senders are gone.
struct SenderPresence {
  std::shared_ptr<OutputShared> shared;
  ~SenderPresence() { shared->ring(); }
};
}  // namespace detail

// The sending end of the unbounded command channel; copies count as senders.
// Thread: any; hand_over() on the one voice writer only.
class OutputSender {
 public:
  OutputSender() = default;
  OutputSender(detail::OutputChannelSender channel, std::shared_ptr<detail::OutputShared> shared);
  OutputSender(const OutputSender&) = default;
  OutputSender(OutputSender&&) noexcept = default;
  // The channel's end goes before the presence, so the last one rings after it.
  OutputSender& operator=(const OutputSender& other);
  OutputSender& operator=(OutputSender&& other) noexcept;
  ~OutputSender();

  // Posts a command; false (the command dropped) when the receiver is gone.
  bool send(OutputCommand command);
  // Copies a block the voice lane hands over into the fixed hand-over ring and rings
  // the bell; false (the block lost) when the receiver is gone or the ring is full.
  // Real-time: no allocation, no lock.
  bool hand_over(std::span<const float> samples, std::uint64_t channels) noexcept;

 private:
  detail::OutputChannelSender channel_;
  std::shared_ptr<detail::SenderPresence> presence_;
};

// The receiving end. Thread: the output thread only. Dropping it makes sends fail
// (queued Open replies break, so a waiting open() answers false).
class OutputReceiver {
 public:
  enum class Status { Command, Handed, Timeout, Disconnected };
  struct Received {
    Status status = Status::Timeout;
    std::optional<OutputCommand> command;
  };

  OutputReceiver(detail::OutputChannelReceiver channel,
                 std::shared_ptr<detail::OutputShared> shared);
  OutputReceiver(OutputReceiver&&) noexcept = default;
  OutputReceiver& operator=(OutputReceiver&&) = delete;
  ~OutputReceiver();

  // The next command, waiting at most `timeout`; Handed when only handed-over blocks
  // came; Disconnected once every sender is gone and the queue is empty.
  Received receive_for(std::chrono::milliseconds timeout);
  // The oldest handed-over block into `out`, and its channel count; none when empty.
  std::optional<std::uint64_t> take_handed(std::vector<float>& out);

 private:
  Received poll_once();

  detail::OutputChannelReceiver channel_;
  std::shared_ptr<detail::OutputShared> shared_;
};

[[nodiscard]] std::pair<OutputSender, OutputReceiver> make_output_channel();

using OutputClock = std::chrono::steady_clock;

struct OutputOptions {
  // The device layer the engine plays through; null means the platform's.
  std::shared_ptr<sonvex_audio::engine::DeviceBackend> backend{};
  // The clock of the health checks; null means the steady clock.
  std::function<OutputClock::time_point()> clock{};
  // Longest wait for a command before the thread looks at the stream anyway.
  std::chrono::milliseconds wake_interval{500};
  // Where the thread publishes how far underruns grew the stream's latency (ms); null:
  // nowhere.
  std::shared_ptr<std::atomic<std::int64_t>> added_latency_ms{};
  // Where the thread publishes the underruns it could not answer by raising the latency;
  // null: nowhere.
  std::shared_ptr<session::DropCounts> drops{};
  // Where the thread publishes the device it plays into; null: nowhere.
  std::shared_ptr<session::OpenedOutputCell> opened{};
  // The lane through which senders queue voice blocks past the thread; null: the
  // engine's own, which nobody else writes through.
  std::shared_ptr<sonvex_audio::engine::VoiceLane> lane{};
};

// The output thread's rules, one wake-up at a time: health check, due reopen, latency
// after underruns, rest while no voice comes, queued_ms, then the command. run_output_thread feeds
// it; tests drive it with their own times. Thread: the output thread only. Owns: the engine.
class OutputLoop {
 public:
  static constexpr std::chrono::seconds kStallLimit{2};
  static constexpr std::chrono::seconds kFirstBackoff{1};
  static constexpr std::chrono::seconds kMaxBackoff{30};
  // After this long without a voice block the stream rests (AudioEngine::rest).
  static constexpr std::chrono::seconds kRestAfter{2};
  // How often the thread looks for a pause while a latency change waits for one.
  static constexpr std::chrono::milliseconds kPauseWatch{20};
  // How often a stream that fell back to the default device looks for what it was asked
  // for (a virtual microphone made since, the named device plugged in).
  static constexpr std::chrono::seconds kDeviceLook{2};

  struct LastOpen {
    std::optional<std::string> device;
    std::uint64_t buffer_ms = 0;
  };

  OutputLoop(std::unique_ptr<sonvex_audio::engine::AudioEngine> engine,
             std::shared_ptr<std::atomic<double>> queued_ms,
             std::shared_ptr<std::atomic<std::int64_t>> added_latency_ms = nullptr,
             std::shared_ptr<session::OpenedOutputCell> opened = nullptr,
             std::shared_ptr<session::DropCounts> drops = nullptr);

  // One wake-up without a command.
  void on_timeout(OutputClock::time_point now);
  // One wake-up with a command; false when the thread is to end (Stop). A Samples
  // command keeps its block, for the caller to reuse. Not real-time: a wake-up may
  // close, open or reopen the device and log.
  bool on_command(OutputCommand&& command, OutputClock::time_point now);
  // The channel is gone: closes the engine as Stop does.
  void on_disconnected(OutputClock::time_point now);

  [[nodiscard]] sonvex_audio::engine::AudioEngine* engine() { return engine_.get(); }
  [[nodiscard]] bool latency_change_pending() const {
    return engine_ && engine_->latency_change_pending();
  }
  [[nodiscard]] const std::optional<LastOpen>& last_open() const { return last_open_; }
  [[nodiscard]] std::optional<OutputClock::time_point> reopen_at() const { return reopen_at_; }
  [[nodiscard]] std::chrono::seconds backoff() const { return backoff_; }

 private:
  struct Watchdog {
    std::uint64_t count = 0;
    OutputClock::time_point seen;
  };

  void wake(OutputClock::time_point now);
  void check_health(OutputClock::time_point now);
  void reopen_if_due(OutputClock::time_point now);
  void leave_fallback_if_wanted_came(OutputClock::time_point now);
  void open(output_command::Open& command, OutputClock::time_point now);
  void shut_down();
  void publish_opened();

  std::unique_ptr<sonvex_audio::engine::AudioEngine> engine_;
  std::shared_ptr<session::OpenedOutputCell> opened_;
  std::shared_ptr<std::atomic<double>> queued_ms_;
  std::shared_ptr<std::atomic<std::int64_t>> added_latency_ms_;
  std::shared_ptr<session::DropCounts> drops_;
  std::optional<LastOpen> last_open_;
  std::optional<OutputClock::time_point> reopen_at_;
  std::chrono::seconds backoff_{0};
  std::optional<Watchdog> watchdog_;
  OutputClock::time_point last_voice_{};
  OutputClock::time_point next_device_look_{};
  std::uint64_t lane_blocks_seen_ = 0;  // the voice lane's count at the last wake-up
};

// The thread body: creates the engine with the muted flag and serves the channel
// until Stop or until every sender is gone.
void run_output_thread(OutputReceiver receiver, std::shared_ptr<std::atomic<bool>> muted,
                       std::shared_ptr<std::atomic<double>> queued_ms, OutputOptions options = {});

// The shared handle to the output thread; one per server state.
// Thread: any; open() blocks its caller until the output thread answers.
// Owns: the sending end of the channel and the thread's join handle.
class OutputHandle {
 public:
  static constexpr std::chrono::seconds kStopTimeout{1};

  // Starts the output thread. When it cannot be created, logs it and returns a handle
  // without a thread, on which open() is false and every send fails.
  [[nodiscard]] static std::shared_ptr<OutputHandle> create(
      std::shared_ptr<std::atomic<bool>> muted, OutputOptions options = {});
  ~OutputHandle();
  OutputHandle(const OutputHandle&) = delete;
  OutputHandle& operator=(const OutputHandle&) = delete;

  // Posts a command; false when the output thread is gone. Real-time only for a
  // command that holds no new allocation: a push under the channel's short lock.
  bool send(OutputCommand command);
  // Queues interleaved samples for the output: straight into the output ring while the
  // voice lane is open (no wake-up of the thread), else through the hand-over ring.
  // False when the thread is gone or the hand-over ring is full (the block is lost).
  // One writer at a time (the audio thread). Real-time: no allocation, no lock.
  bool send_samples(std::span<const float> samples, std::uint64_t channels);
  // Opens the output device unless it is open; no deadline of its own.
  [[nodiscard]] bool open(std::optional<std::string> device, std::uint64_t buffer_ms);
  void play_sound(std::vector<float> samples, float volume);
  // Ends the output thread, waiting at most 1 s (then it is left to end by itself).
  // A second call returns at once.
  void stop();

  // Milliseconds of audio waiting in the output device's ring, as of the stream's last
  // data callback or the thread's last wake-up, whichever came later; 0 without a
  // stream and once the thread has stopped. Real-time: one relaxed load.
  [[nodiscard]] double queued_ms() const { return queued_ms_->load(std::memory_order_relaxed); }
  [[nodiscard]] bool has_thread() const;
  // The lane the voice takes past the thread (its counts, for tests and the stats).
  [[nodiscard]] const std::shared_ptr<sonvex_audio::engine::VoiceLane>& voice_lane() const {
    return lane_;
  }
  // The device the stream plays into; none while no stream is open.
  [[nodiscard]] std::optional<session::OpenedOutput> opened_device() const {
    return opened_->get();
  }

 private:
  struct Private {};

 public:
  OutputHandle(Private, OutputSender commands, std::shared_ptr<std::atomic<double>> queued_ms,
               std::shared_ptr<session::OpenedOutputCell> opened,
               std::shared_ptr<sonvex_audio::engine::VoiceLane> lane);

 private:
  OutputSender commands_;
  std::shared_ptr<sonvex_audio::engine::VoiceLane> lane_;
  std::shared_ptr<std::atomic<double>> queued_ms_;
  std::shared_ptr<session::OpenedOutputCell> opened_;
  mutable std::mutex thread_mutex_;
  sonvex_audio::thread::NamedThread thread_;  // guarded by thread_mutex_
};

// The device an `outputDevice` preference names: trimmed of Unicode white space; "",
// "default" and "auto" (exactly, after trimming) mean the automatic choice (none).
[[nodiscard]] std::optional<std::string> output_device_preference(std::string_view output_device);
// outputBufferMs limited to 100..1200.
[[nodiscard]] std::uint64_t clamp_output_buffer_ms(std::uint64_t output_buffer_ms);
// The start-up pre-open: opens the preferred device with the clamped buffer length.
bool prepare_output_device(OutputHandle& output, std::string_view output_device_pref,
                           std::uint64_t output_buffer_ms);

}  // namespace sonvex_core::voice
