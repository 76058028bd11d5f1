/*
 * Plays voice and sounds on one audio engine that lives on its own thread, while other threads
 * talk to it through a command channel and a second queue for handed-over sample blocks.
 * OutputHandle starts that thread and sends to it; run_output_thread receives, and OutputLoop
 * applies the work to the engine. Both queues share one eventfd as a bell, which is rung after an
 * item is queued, so the receiver looks at the queues before and after it sleeps. Commands and
 * timeouts first pass through OutputLoop::wake, which closes failed streams, reopens them and
 * refreshes the shared figures. Stop or the loss of the channel shuts the engine down, and the
 * loop must not be used after that.
 */
#include "sonvex-core/voice/output.hpp"

#include <fmt/chrono.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-audio/thread/realtime_priority.hpp"
#include "sonvex-core/config/text.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::voice {

namespace {
using sonvex_audio::engine::AudioEngine;
using sonvex_audio::engine::OpenMode;
using namespace std::chrono_literals;

// The function-local static fetches the logger on first use, so nothing here depends on the order
// in which globals are initialised.
auto& logger() {
  static auto log = sonvex_log::get("sonvex_core::server::output");
  return log;
}

// Merges the call operators of several lambdas into one object, so std::visit picks the lambda by
// the type of the command. A command type without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// --- channel -------------------------------------------------------------------------

namespace detail {

// Non-blocking, so a read with no ring pending returns instead of hanging the output thread. If
// eventfd fails, bell is negative, and ring() and wait_for() both handle that case.
OutputShared::OutputShared() : bell(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

OutputShared::~OutputShared() {
  if (bell >= 0) ::close(bell);
}

// Adds one to the eventfd counter. The result can be ignored: a full counter refuses the write,
// but the bell is then readable anyway and the receiver wakes all the same.
void OutputShared::ring() noexcept {
  if (bell < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(bell, &one, sizeof one);
}

// Sleeps until a ring or the timeout and does not say which it was. A signal can also end the poll
// early, so the caller has to look at the queues again in every case.
void OutputShared::wait_for(std::chrono::milliseconds timeout) {
  if (bell < 0) {
    // No bell: look again soon rather than sleep through a block.
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(1)));
    return;
  }
  pollfd wait{bell, POLLIN, 0};
  // poll takes an int of milliseconds; a larger count would change its value in the cast, so it is
  // capped first.
  const auto ms = static_cast<int>(
      std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max()));
  if (::poll(&wait, 1, ms) > 0) {
    // One read sets the counter back to zero, so three rings before it become a single wake-up.
    // The number of rings therefore says nothing about how many items wait.
    std::uint64_t rung = 0;
    (void)!::read(bell, &rung, sizeof rung);
  }
}

}  // namespace detail

OutputSender::OutputSender(detail::OutputChannelSender channel,
                           std::shared_ptr<detail::OutputShared> shared)
    : channel_(std::move(channel)),
      presence_(std::make_shared<detail::SenderPresence>(std::move(shared))) {}

OutputSender& OutputSender::operator=(const OutputSender& other) {
  // Copies into a temporary and moves from it, so both assignments release the old members in the
  // same order, and a copy that throws leaves this sender unchanged.
  if (this != &other) *this = OutputSender(other);
  return *this;
}

OutputSender& OutputSender::operator=(OutputSender&& other) noexcept {
  if (this != &other) {
    // The old channel end goes before the old presence, as in the destructor.
    channel_ = std::move(other.channel_);
    presence_ = std::move(other.presence_);
  }
  return *this;
}

// The order is spelled out because default destruction would follow the declaration order instead.
// By the time the presence is released, this sender no longer holds the channel open.
OutputSender::~OutputSender() {
  channel_ = detail::OutputChannelSender();
  presence_.reset();
}

// Queues first and rings second: the other way round, the receiver could wake, find nothing and go
// back to sleep with the command arriving behind it. Returns false, without a ring, when the
// channel does not take the command.
bool OutputSender::send(OutputCommand command) {
  if (!channel_.send(std::move(command))) return false;
  if (presence_) presence_->shared->ring();
  return true;
}

// Passes a block through the shared queue instead of the command channel. False means the block
// was not queued: this sender has no shared state, the receiver is gone, or the queue did not take
// it.
bool OutputSender::hand_over(std::span<const float> samples, std::uint64_t channels) noexcept {
  if (!presence_) return false;
  auto& shared = *presence_->shared;
  // Pairs with the release store in the receiver's destructor.
  if (!shared.receiver_alive.load(std::memory_order_acquire)) return false;
  if (!shared.handed.push(samples, channels)) return false;
  shared.ring();
  return true;
}

OutputReceiver::OutputReceiver(detail::OutputChannelReceiver channel,
                               std::shared_ptr<detail::OutputShared> shared)
    : channel_(std::move(channel)), shared_(std::move(shared)) {}

OutputReceiver::~OutputReceiver() {
  // A receiver whose pointer was moved out has nothing to mark. Without the check, destroying such
  // a leftover would dereference null.
  if (shared_) shared_->receiver_alive.store(false, std::memory_order_release);
}

// Looks once without sleeping. Commands come before handed blocks, so a Command result may hide
// waiting blocks; run_output_thread drains them after each return for that reason.
OutputReceiver::Received OutputReceiver::poll_once() {
  auto received = channel_.try_receive();
  if (received) return {Status::Command, std::move(*received)};
  if (!shared_->handed.empty()) return {Status::Handed, std::nullopt};
  // Tested after the handed queue, so blocks still waiting there are reported before the end of
  // the channel is.
  if (received.error() == runtime::RecvError::Closed) return {Status::Disconnected, std::nullopt};
  return {Status::Timeout, std::nullopt};
}

// Looks, sleeps at most once, and looks again. Timeout can come back early: an item taken by the
// first look leaves its ring behind, and the next call with empty queues wakes at once on that old
// ring.
OutputReceiver::Received OutputReceiver::receive_for(std::chrono::milliseconds timeout) {
  if (auto now = poll_once(); now.status != Status::Timeout) return now;
  // The bell counts every ring since it was last silenced, so nothing sent after the
  // look above is slept through.
  shared_->wait_for(timeout);
  return poll_once();
}

// Moves the next handed block into out and returns its channel count, or nullopt when none is
// waiting.
std::optional<std::uint64_t> OutputReceiver::take_handed(std::vector<float>& out) {
  return shared_->handed.pop(out);
}

std::pair<OutputSender, OutputReceiver> make_output_channel() {
  auto [tx, rx] = runtime::make_unbounded_channel<OutputCommand>();
  auto shared = std::make_shared<detail::OutputShared>();
  return {OutputSender(std::move(tx), shared), OutputReceiver(std::move(rx), shared)};
}

// --- loop ----------------------------------------------------------------------------

OutputLoop::OutputLoop(std::unique_ptr<AudioEngine> engine,
                       std::shared_ptr<std::atomic<double>> queued_ms,
                       std::shared_ptr<std::atomic<std::int64_t>> added_latency_ms,
                       std::shared_ptr<session::OpenedOutputCell> opened,
                       std::shared_ptr<session::DropCounts> drops)
    : engine_(std::move(engine)),
      opened_(std::move(opened)),
      queued_ms_(std::move(queued_ms)),
      added_latency_ms_(std::move(added_latency_ms)),
      drops_(std::move(drops)) {}

// Decides whether the open stream has died and, if so, closes it and schedules a reopen. A stream
// counts as stalled when its callback count stays the same for longer than kStallLimit; a failure
// flagged by the engine counts at once. The flag is taken before the state is looked at, so one
// raised for an already closed stream is dropped.
void OutputLoop::check_health(OutputClock::time_point now) {
  const bool flagged = engine_->take_stream_failed();
  enum class Failure { None, Failed, Stalled } failure = Failure::None;
  if (!engine_->is_open() || !watchdog_) {
    if (flagged && engine_->is_open()) failure = Failure::Failed;
  } else {
    const std::uint64_t count = engine_->callback_count();
    // A resting stream is paused and calls back no more; its stall clock starts when the
    // voice wakes it.
    if (count != watchdog_->count || engine_->resting()) {
      watchdog_ = Watchdog{count, now};
      if (flagged) failure = Failure::Failed;
    } else {
      // A time earlier than the last sighting counts as zero elapsed, so a clock that steps back
      // cannot produce a negative span.
      const auto elapsed = std::max(now - watchdog_->seen, OutputClock::duration::zero());
      if (elapsed > kStallLimit) {
        failure = Failure::Stalled;
      } else if (flagged) {
        failure = Failure::Failed;
      }
    }
  }
  if (failure == Failure::None) return;
  if (failure == Failure::Stalled) {
    logger()->warn("[Audio] Output stream stopped calling back, closing it and retrying");
  } else {
    logger()->warn("[Audio] Output stream failed, closing it and retrying");
  }
  // The watchdog goes with the stream, since its count belongs to the closed one. wake() runs
  // reopen_if_due right after this, and the time set here makes that call wait for the first
  // backoff.
  engine_->close();
  publish_opened();
  watchdog_.reset();
  backoff_ = kFirstBackoff;
  reopen_at_ = now + kFirstBackoff;
}

// Does nothing unless a retry is scheduled, its time has come, a request is remembered in
// last_open_ and no stream is open.
void OutputLoop::reopen_if_due(OutputClock::time_point now) {
  if (!reopen_at_ || !last_open_ || now < *reopen_at_ || engine_->is_open()) return;
  auto started = engine_->start(last_open_->device, last_open_->buffer_ms, OpenMode::Reopen);
  if (started) {
    // As loud as the failure it ends, so that a quiet console that showed the one shows
    // the other.
    logger()->warn("[Audio] Output device reopened");
    publish_opened();
    reopen_at_.reset();
    // Starts from the current count and time, so the new stream gets the full kStallLimit before
    // it can be called stalled.
    watchdog_ = Watchdog{engine_->callback_count(), now};
    return;
  }
  // Doubled before use: the first attempt comes kFirstBackoff after the failure, the next ones
  // wait twice that, then four times, up to kMaxBackoff. A later failure or a successful open()
  // sets it back.
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  logger()->debug("[Audio] Reopen failed, next attempt in {}s: {}", backoff_.count(),
                  started.error());
  reopen_at_ = now + backoff_;
}

// Moves a running stream from a device that is not a virtual microphone to the one last asked for,
// once the engine finds it.
void OutputLoop::leave_fallback_if_wanted_came(OutputClock::time_point now) {
  if (!last_open_ || !engine_->is_open() || now < next_device_look_) return;
  const auto& opened = engine_->opened_device();
  if (!opened || opened->is_virtual_mic) return;
  // Set before the search, so a fruitless search is repeated once per kDeviceLook at most and not
  // on each wake-up.
  next_device_look_ = now + kDeviceLook;
  if (!engine_->finds_requested(last_open_->device)) return;
  logger()->info("[Audio] The wanted output device appeared; moving the output to it");
  engine_->close();
  auto started = engine_->start(last_open_->device, last_open_->buffer_ms);
  // Runs on both outcomes: after the close above, readers see either the new device or none.
  publish_opened();
  if (started) {
    watchdog_ = Watchdog{engine_->callback_count(), now};
    return;
  }
  // Left without a stream: the reopen rules take over.
  logger()->warn("[Audio] Could not open the new output device: {}", started.error());
  watchdog_.reset();
  backoff_ = kFirstBackoff;
  reopen_at_ = now + kFirstBackoff;
}

// The upkeep done before each command and on each timeout. Health comes first so that the later
// steps see a dead stream as closed. It uses engine_ unchecked, so it must not run after
// shut_down().
void OutputLoop::wake(OutputClock::time_point now) {
  check_health(now);
  reopen_if_due(now);
  leave_fallback_if_wanted_came(now);
  engine_->adapt_latency(now);
  // Blocks queued through the voice lane never woke the thread: they count as voice
  // from the first wake-up that sees them.
  if (const auto blocks = engine_->voice_lane()->direct_blocks(); blocks != lane_blocks_seen_) {
    lane_blocks_seen_ = blocks;
    last_voice_ = now;
  }
  // Only an open stream that is not yet resting and has had no voice for kRestAfter is a
  // candidate. The engine has the last word and is given the lane count this decision rests on.
  if (engine_->is_open() && !engine_->resting() && now - last_voice_ >= kRestAfter) {
    if (engine_->rest_if_quiet(lane_blocks_seen_)) {
      logger()->debug("[Audio] No voice for {}s: the output stream rests", kRestAfter.count());
    }
  }
  // Relaxed is enough, as these are single figures and no other data is published through them.
  queued_ms_->store(engine_->queued(), std::memory_order_relaxed);
  if (added_latency_ms_) {
    added_latency_ms_->store(engine_->added_latency().count(), std::memory_order_relaxed);
  }
  if (drops_) {
    drops_->set(session::DropReason::UnderrunAtCeiling, engine_->underruns_at_ceiling());
    drops_->set(session::DropReason::OutputFull, engine_->voice_lane()->refused_blocks());
  }
}

// Answers whether a stream is open afterwards. If one already runs and no virtual microphone
// displaces it, the answer is true, and the running stream and last_open_ stay as they are, even
// if the request names other values.
void OutputLoop::open(output_command::Open& command, OutputClock::time_point now) {
  bool answer = true;
  // A stream that fell back to the default device gives way to a virtual microphone made
  // since (from the guide, say): otherwise the phone stays on the speakers until the
  // program restarts.
  if (const auto& opened = engine_->opened_device();
      engine_->is_open() && opened && !opened->is_virtual_mic) {
    // The ids are compared so that a stream already on the chosen device is not closed just to
    // open it again.
    if (auto fresh = engine_->choose(command.device);
        fresh && fresh->is_virtual_mic && fresh->device.id != opened->device.id) {
      logger()->info("[Audio] A virtual microphone appeared; moving the output to it");
      engine_->close();
      publish_opened();
      watchdog_.reset();
    }
  }
  if (!engine_->is_open()) {
    auto started = engine_->start(command.device, command.buffer_ms);
    if (started) {
      logger()->info("[Audio] Output device opened");
      publish_opened();
      // Remembered for reopen_if_due and leave_fallback_if_wanted_came, which repeat this request
      // without a new command.
      last_open_ = LastOpen{command.device, command.buffer_ms};
      reopen_at_.reset();
      backoff_ = kFirstBackoff;
      watchdog_ = Watchdog{engine_->callback_count(), now};
      // Counts the opening as voice, so a fresh stream gets a full kRestAfter before it may rest.
      last_voice_ = now;
    } else {
      logger()->error("[Audio] Failed to open output device: {}", started.error());
      // The asker hears of this attempt only. A background retry that works later shows up through
      // publish_opened, not through a second reply.
      answer = false;
      // A sound server that comes up later (or a device plugged in later) must still
      // be found: retry the first open like a reopen. One already due keeps its device.
      if (!reopen_at_) {
        last_open_ = LastOpen{command.device, command.buffer_ms};
        backoff_ = kFirstBackoff;
        reopen_at_ = now + kFirstBackoff;
        logger()->warn("[Audio] Retrying the output device in the background until it opens");
      }
    }
  }
  try {
    command.reply.set_value(answer);
  } catch (const std::future_error&) {
    // The asker has given up or the reply was already used; nothing to tell.
  }
}

// Copies the engine's present state into the shared cell, so it has to be called after each open
// or close. A device without a name is shown by its id.
void OutputLoop::publish_opened() {
  if (!opened_) return;
  const auto& choice = engine_->opened_device();
  if (!engine_->is_open() || !choice) {
    opened_->set(std::nullopt);
    return;
  }
  opened_->set(session::OpenedOutput{choice->device.name.value_or(choice->device.id),
                                     choice->is_virtual_mic});
}

// A second call finds no engine and returns. publish_opened reads the engine, so it has to come
// before the reset.
void OutputLoop::shut_down() {
  if (!engine_) return;
  engine_->close();
  publish_opened();
  // Stored after the close because the engine's data callback writes this figure too.
  queued_ms_->store(0.0, std::memory_order_relaxed);
  if (added_latency_ms_) added_latency_ms_->store(0, std::memory_order_relaxed);
  engine_.reset();
  last_open_.reset();
}

void OutputLoop::on_timeout(OutputClock::time_point now) { wake(now); }

// Returns false only for Stop, which ends the thread. The command is visited in place and not
// moved from as a whole, so a Samples block keeps its vector and run_output_thread can take the
// storage back.
bool OutputLoop::on_command(OutputCommand&& command, OutputClock::time_point now) {
  // Before wake(), so a block after a pause does not put the stream to rest first.
  if (std::holds_alternative<output_command::Samples>(command)) last_voice_ = now;
  wake(now);
  return std::visit(Overloaded{
                        [&](output_command::Open& c) {
                          // A failed open still returns true, since the thread has to live on to
                          // retry.
                          open(c, now);
                          return true;
                        },
                        [&](output_command::Samples& c) {
                          const auto channels = static_cast<std::size_t>(c.channels);
                          // Read before the write, because the write may bring the stream out of
                          // rest and the change could not be seen afterwards.
                          const bool resting = engine_->resting();
                          if (c.handed_over) {
                            engine_->write_handed(c.samples, channels);
                          } else {
                            engine_->write(c.samples, channels);
                          }
                          if (resting && !engine_->resting()) {
                            logger()->debug("[Audio] Voice came: the output stream plays again");
                          }
                          return true;
                        },
                        [&](output_command::PlaySound& c) {
                          engine_->play_sound(std::move(c.samples), c.volume);
                          return true;
                        },
                        [&](output_command::SetMonitoring& c) {
                          engine_->set_monitoring(c.enabled);
                          return true;
                        },
                        [&](output_command::Stop&) {
                          // Commands queued behind Stop are not carried out. An Open among them
                          // loses its promise, which OutputHandle::open reports as false.
                          shut_down();
                          return false;
                        },
                    },
                    command);
}

void OutputLoop::on_disconnected(OutputClock::time_point now) {
  // One last pass stores the final drop counts while the engine still exists.
  wake(now);
  shut_down();
}

// The body of the output thread. It returns after a Stop or once the channel is closed and
// drained, and in both cases the engine has been shut down by then.
void run_output_thread(OutputReceiver receiver, std::shared_ptr<std::atomic<bool>> muted,
                       std::shared_ptr<std::atomic<double>> queued_ms, OutputOptions options) {
  auto backend = options.backend ? options.backend : sonvex_audio::engine::default_backend();
  auto clock = options.clock ? options.clock : [] { return OutputClock::now(); };
  // The engine's data callback keeps queued_ms current between the loop's wake-ups.
  OutputLoop loop(std::make_unique<AudioEngine>(std::move(muted), std::move(backend), queued_ms,
                                                std::move(options.lane)),
                  queued_ms, std::move(options.added_latency_ms), std::move(options.opened),
                  std::move(options.drops));
  std::vector<float> handed;  // reused for every handed-over block
  handed.reserve(4096);
  for (;;) {
    // A latency change waits for a pause in the voice, which it must not miss.
    auto received = receiver.receive_for(loop.latency_change_pending() ? OutputLoop::kPauseWatch
                                                                       : options.wake_interval);
    // One reading serves the whole turn, so handed blocks and the command that came with them are
    // handled at the same moment.
    const auto now = clock();
    // The voice first: a handed block was sent before whatever woke the thread with it.
    while (const auto channels = receiver.take_handed(handed)) {
      // Lends the buffer to the command and takes it back below, so the same storage can serve
      // block after block. The result can be ignored because Samples does not end the loop.
      OutputCommand block{output_command::Samples{std::move(handed), *channels, true}};
      (void)loop.on_command(std::move(block), now);
      handed = std::move(std::get<output_command::Samples>(block).samples);
    }
    switch (received.status) {
      case OutputReceiver::Status::Timeout:
        loop.on_timeout(now);
        break;
      // The loop above has already played the blocks, and each of them went through wake().
      case OutputReceiver::Status::Handed:
        break;
      case OutputReceiver::Status::Command: {
        // The thread matters once it feeds a stream; a start that fails before opening
        // one (a bad port) stays quiet.
        if (std::holds_alternative<output_command::Open>(*received.command)) {
          sonvex_audio::thread::raise_thread_priority_once(sonvex_audio::thread::ThreadRole::Output,
                                                           "sonvex-output");
        }
        if (!loop.on_command(std::move(*received.command), now)) return;
        break;
      }
      case OutputReceiver::Status::Disconnected:
        loop.on_disconnected(now);
        return;
    }
  }
}

// --- handle --------------------------------------------------------------------------

OutputHandle::OutputHandle(Private, OutputSender commands,
                           std::shared_ptr<std::atomic<double>> queued_ms,
                           std::shared_ptr<session::OpenedOutputCell> opened,
                           std::shared_ptr<sonvex_audio::engine::VoiceLane> lane)
    : commands_(std::move(commands)),
      lane_(std::move(lane)),
      queued_ms_(std::move(queued_ms)),
      opened_(std::move(opened)) {}

// Returns a handle even if the thread could not be started; has_thread() is then false and sends
// fail. The missing cell and lane are made before the handle, so that handle and thread share the
// same ones.
std::shared_ptr<OutputHandle> OutputHandle::create(std::shared_ptr<std::atomic<bool>> muted,
                                                   OutputOptions options) {
  auto queued_ms = std::make_shared<std::atomic<double>>(0.0);
  auto [tx, rx] = make_output_channel();
  if (!options.opened) options.opened = std::make_shared<session::OpenedOutputCell>();
  if (!options.lane) {
    // Takes copies of both pointers here, before muted is moved into the thread's lambda.
    options.lane = std::make_shared<sonvex_audio::engine::VoiceLane>(muted, queued_ms);
  }
  auto handle = std::make_shared<OutputHandle>(Private{}, std::move(tx), queued_ms, options.opened,
                                               options.lane);
  // The receiver lives in a shared box until the thread takes it, so a failed spawn
  // drops it here and every later send fails.
  auto receiver = std::make_shared<std::optional<OutputReceiver>>(std::move(rx));
  auto thread = sonvex_audio::thread::NamedThread::start(
      "sonvex-output",
      [receiver, muted = std::move(muted), queued_ms, options = std::move(options)]() mutable {
        // However the loop ends, sends fail from then on and nothing counts as queued.
        struct Closed {
          std::shared_ptr<std::optional<OutputReceiver>>& receiver;
          std::shared_ptr<std::atomic<double>>& queued_ms;
          // Declared before the loop runs, so this comes after run_output_thread is done,
          // including when it leaves by an exception.
          ~Closed() {
            receiver->reset();
            queued_ms->store(0.0, std::memory_order_relaxed);
          }
        } closed{receiver, queued_ms};
        // queued_ms is copied while the others are moved, because the guard above still writes
        // through it at the end.
        run_output_thread(std::move(**receiver), std::move(muted), queued_ms, std::move(options));
      });
  if (!thread) {
    logger()->error("[Audio] Failed to spawn the output thread: {}", thread.error());
    receiver->reset();
    return handle;
  }
  std::lock_guard lock(handle->thread_mutex_);
  handle->thread_ = std::move(*thread);
  return handle;
}

OutputHandle::~OutputHandle() { stop(); }

bool OutputHandle::send(OutputCommand command) { return commands_.send(std::move(command)); }

bool OutputHandle::send_samples(std::span<const float> samples, std::uint64_t channels) {
  // The callback captures by reference, so it is only valid until this call returns.
  return lane_->write_or_hand_over(samples, static_cast<std::size_t>(channels),
                                   [&] { return commands_.hand_over(samples, channels); });
}

// Blocks without a time limit until the output thread answers, so calling it from that thread
// would wait forever. False means the command could not be sent, the device did not open, or the
// thread ended first.
bool OutputHandle::open(std::optional<std::string> device, std::uint64_t buffer_ms) {
  std::promise<bool> reply;
  auto answer = reply.get_future();
  if (!send(output_command::Open{std::move(device), buffer_ms, std::move(reply)})) return false;
  try {
    // Throws a broken promise error if the command is destroyed unanswered.
    return answer.get();
  } catch (const std::future_error&) {
    return false;  // the thread ended without answering
  }
}

void OutputHandle::play_sound(std::vector<float> samples, float volume) {
  (void)send(output_command::PlaySound{std::move(samples), volume});
}

// Tells whether a thread was started and not yet taken by stop(). It stays true if the loop has
// ended by itself.
bool OutputHandle::has_thread() const {
  std::lock_guard lock(thread_mutex_);
  return thread_.joinable();
}

// Asks the thread to end and waits up to kStopTimeout. Later calls find no thread and return, so
// the destructor can follow an explicit stop.
void OutputHandle::stop() {
  (void)send(output_command::Stop{});
  sonvex_audio::thread::NamedThread thread;
  {
    std::lock_guard lock(thread_mutex_);
    if (!thread_.joinable()) return;
    // Taken out under the lock but joined outside it, so has_thread() does not block for the whole
    // wait and only one of two callers joins.
    thread = std::move(thread_);
  }
  if (thread.join_for(kStopTimeout)) return;
  logger()->warn("[Audio] Output thread did not stop within {}", kStopTimeout);
  // The thread holds its own shared pointers to all it was given, so it can outlive the handle.
  thread.detach();
}

// --- preferences ---------------------------------------------------------------------

std::optional<std::string> output_device_preference(std::string_view output_device) {
  const std::string_view trimmed = config::trim_white_space(output_device);
  // nullopt stands for no particular device. The match is exact after trimming: " auto " gives
  // nullopt, while "Auto" is kept as a device name.
  if (trimmed.empty() || trimmed == "default" || trimmed == "auto") return std::nullopt;
  return std::string(trimmed);
}

std::uint64_t clamp_output_buffer_ms(std::uint64_t output_buffer_ms) {
  // For example, 0 becomes 100, 250 stays, and 5000 becomes 1200.
  return std::clamp<std::uint64_t>(output_buffer_ms, 100, 1200);
}

bool prepare_output_device(OutputHandle& output, std::string_view output_device_pref,
                           std::uint64_t output_buffer_ms) {
  // Blocks like OutputHandle::open. The settings "default" and 50 arrive there as nullopt and 100.
  return output.open(output_device_preference(output_device_pref),
                     clamp_output_buffer_ms(output_buffer_ms));
}

}  // namespace sonvex_core::voice
