/*
 * Answers sink queries, plays audio into a chosen sink and records a sink's monitor through
 * PulseAudio's asynchronous API. Queries and capture go through a QueryConnection that the calling
 * thread drives, so capture data arrives only inside read(). Playback runs on a loop thread that
 * pulls samples from the StreamCallbacks, while other threads steer it under the main loop lock
 * and read its counters as atomics. Server callbacks leave results in fields or stack records and
 * wake whichever call is waiting. An output stream is built corked, so play() must follow before
 * anything is heard.
 */
#include "sonvex-audio/engine/pulse_backend.hpp"

#include <pulse/rtclock.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "sonvex-audio/engine/detail/pulse_query.hpp"
#include "sonvex-audio/engine/device_choice.hpp"
#include "sonvex-audio/thread/realtime_priority.hpp"

namespace sonvex_audio::engine {

namespace {
using namespace detail;

// PulseAudio converts any client format to the sink's, so a stream is either 16-bit
// (where the sink is no wider, so dither matters) or float.
SampleFormat device_format(pa_sample_format_t format) {
  // Byte order does not matter here: a big-endian S16BE sink also gives I16, because the stream is
  // opened in native order and the server converts. Wider integer formats, such as 24-bit, fall to
  // the default and give F32.
  switch (format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
      return SampleFormat::I16;
    case PA_SAMPLE_INVALID:
      return SampleFormat::Other;
    default:
      return SampleFormat::F32;
  }
}

// A copy of what is needed from pa_sink_info, whose memory is valid only during the callback. An
// empty monitor means that the sink reported none.
struct SinkRecord {
  std::string name;
  std::optional<std::string> description;
  pa_sample_spec spec{};
  std::string monitor;
};

// Filled over several calls of on_sink_info. The failed flag is separate because an operation also
// completes when the server answers with an error.
struct SinkQuery {
  std::vector<SinkRecord> sinks;
  bool failed = false;
};

// Called once per sink with eol 0, then once more with eol above 0 and no sink. A negative eol
// ends the list with an error.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<SinkQuery*>(userdata);
  if (eol < 0) {
    query->failed = true;
    return;
  }
  if (eol > 0 || !info) return;
  SinkRecord record;
  record.name = info->name ? info->name : "";
  if (info->description) record.description = info->description;
  record.spec = info->sample_spec;
  if (info->monitor_source_name) record.monitor = info->monitor_source_name;
  query->sinks.push_back(std::move(record));
}

// Leaves the result empty when the server names no default sink.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* out = static_cast<std::optional<std::string>*>(userdata);
  if (info && info->default_sink_name) *out = info->default_sink_name;
}

std::expected<std::vector<SinkRecord>, DeviceError> list_sinks(QueryConnection& q) {
  SinkQuery query;
  if (!q.complete(pa_context_get_sink_info_list(q.context(), on_sink_info, &query)) ||
      query.failed) {
    return std::unexpected(context_error(q.context(), DeviceErrorCode::Failed));
  }
  return std::move(query.sinks);
}

// An unknown name comes back as an error answer (negative eol), so the failed flag means NotFound
// here, while list_sinks() turns the same flag into Failed. It has to be tested before done, or a
// missing sink would not be told apart from a query that never finished.
std::expected<SinkRecord, DeviceError> sink_by_name(QueryConnection& q, const std::string& name) {
  SinkQuery query;
  const bool done =
      q.complete(pa_context_get_sink_info_by_name(q.context(), name.c_str(), on_sink_info, &query));
  if (query.failed || (done && query.sinks.empty())) {
    return std::unexpected(DeviceError{DeviceErrorCode::NotFound,
                                       fmt::format("PulseAudio: no sink named '{}'", name)});
  }
  if (!done) return std::unexpected(context_error(q.context(), DeviceErrorCode::Failed));
  return std::move(query.sinks.front());
}

// A failed query and a server without a default sink both give nullopt.
std::optional<std::string> default_sink_name(QueryConnection& q) {
  std::optional<std::string> name;
  if (!q.complete(pa_context_get_server_info(q.context(), on_server_info, &name))) {
    return std::nullopt;
  }
  return name;
}

// Converts through microseconds and rounds down to whole frames: 30 ms of 16-bit stereo at 48 kHz
// is 1440 frames of 4 bytes, 5760 bytes.
std::size_t usec_to_bytes(std::chrono::milliseconds ms, const pa_sample_spec& spec) {
  return pa_usec_to_bytes(static_cast<pa_usec_t>(ms.count()) * 1000, &spec);
}

// A playback buffer of `latency` that the server refills in thirds.
pa_buffer_attr playback_attr(std::chrono::milliseconds latency, const pa_sample_spec& spec) {
  // For the 5760 bytes of a 30 ms target, minreq becomes 10 ms or 1920 bytes. The fields set to -1
  // leave the value to the server; fragsize matters only for recording.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(usec_to_bytes(latency, spec));
  // The engine fills every request (silence on underrun), so the server never needs to
  // pause the stream to refill it.
  attr.prebuf = 0;
  // Halves would wake the loop thread less often, but PulseAudio then keeps next to none
  // of the latency for the sink and its daemon works three times as hard, and
  // pipewire-pulse adds some 20 ms.
  attr.minreq = static_cast<std::uint32_t>(usec_to_bytes(latency / 3, spec));
  attr.fragsize = static_cast<std::uint32_t>(-1);
  return attr;
}

// An output stream with its own connection and threaded main loop.
class PulseOutputStream final : public OutputStream {
 public:
  PulseOutputStream(std::unique_ptr<StreamCallbacks> callbacks, SampleFormat format)
      : callbacks_(std::move(callbacks)), format_(format) {}

  // Also cleans up after an open() that failed half-way, hence the null checks. The callbacks are
  // removed under the lock, so none is running or can start later with a pointer to this object.
  // The lock must be released before the stop, which joins the loop thread: that thread needs the
  // lock to finish.
  ~PulseOutputStream() override {
    if (mainloop_) {
      pa_threaded_mainloop_lock(mainloop_.get());
      closing_ = true;
      if (stream_) {
        pa_stream_set_write_callback(stream_.get(), nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_.get(), nullptr, nullptr);
        pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
        pa_stream_disconnect(stream_.get());
      }
      if (context_) pa_context_set_state_callback(context_.get(), nullptr, nullptr);
      pa_threaded_mainloop_unlock(mainloop_.get());
      pa_threaded_mainloop_stop(mainloop_.get());
    }
    // The loop thread has ended: nothing calls back any more.
    stream_.reset();
    // Released from the inside out: the stream refers to its context and the context to the main
    // loop's API, so the loop goes last.
    context_.reset();
    callbacks_.reset();
    mainloop_.reset();
  }

  // Call once. Each step depends on the one before it: loop, context, loop thread, connection,
  // stream. An early return leaves the parts built so far to the destructor.
  std::expected<void, DeviceError> open(const Device& device, const pa_sample_spec& spec,
                                        std::chrono::milliseconds latency) {
    // Set before the loop thread starts, so its callbacks can read both fields without further
    // care.
    spec_ = spec;
    frame_bytes_ = pa_frame_size(&spec);
    mainloop_.reset(pa_threaded_mainloop_new());
    if (!mainloop_)
      return std::unexpected(DeviceError{DeviceErrorCode::Failed, "PulseAudio: out of memory"});
    pa_threaded_mainloop_set_name(mainloop_.get(), "sonvex-pa-out");
    context_.reset(pa_context_new(pa_threaded_mainloop_get_api(mainloop_.get()), kClientName));
    if (!context_)
      return std::unexpected(DeviceError{DeviceErrorCode::Failed, "PulseAudio: out of memory"});
    pa_context_set_state_callback(context_.get(), on_context_state, this);
    if (pa_threaded_mainloop_start(mainloop_.get()) < 0) {
      return std::unexpected(
          DeviceError{DeviceErrorCode::Failed, "PulseAudio: cannot start its thread"});
    }
    // The loop thread runs the data callback; it asks for itself, without the lock, so
    // a slow answer holds up nothing but the connection below.
    pa_threaded_mainloop_once_unlocked(
        mainloop_.get(),
        [](pa_threaded_mainloop*, void*) {
          (void)thread::raise_thread_priority(thread::ThreadRole::Stream, "sonvex-pa-out");
        },
        nullptr);

    // Held until open() returns, except while wait_locked() waits and lets the loop thread work.
    // On an error it is released before the caller destroys the stream, whose destructor takes it
    // again.
    Lock lock(mainloop_.get());
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(unavailable_error(context_.get()));
    }
    // The condition also ends the wait on a failed connection, so a refused one returns at once
    // instead of using up the time-out. True therefore means only that the state has settled, and
    // the state is checked again below.
    const bool connected = wait_locked(
        [this] {
          const auto state = pa_context_get_state(context_.get());
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        kConnectTimeout);
    if (!connected || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
      if (!connected) {
        return std::unexpected(DeviceError{DeviceErrorCode::ServerUnavailable,
                                           "PulseAudio server not available: timed out"});
      }
      return std::unexpected(unavailable_error(context_.get()));
    }

    stream_.reset(pa_stream_new(context_.get(), "Sonvex playback", &spec, nullptr));
    if (!stream_) return std::unexpected(context_error(context_.get(), DeviceErrorCode::Failed));
    // Installed before connecting, so that no state change or first request for data is missed.
    pa_stream_set_state_callback(stream_.get(), on_stream_state, this);
    pa_stream_set_write_callback(stream_.get(), on_write, this);
    pa_stream_set_underflow_callback(stream_.get(), on_underflow, this);

    const pa_buffer_attr attr = playback_attr(latency, spec);
    // Corked, the stream makes no sound until play(), but the server may already ask for data to
    // fill its buffer, so fill() can run before play(). With ADJUST_LATENCY the server sets the
    // sink's own latency from the target too, and the granted target can be smaller than the one
    // asked for.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_.get(), device.id.c_str(), &attr, flags, nullptr,
                                   nullptr) < 0) {
      return std::unexpected(context_error(context_.get(), DeviceErrorCode::Failed));
    }
    const bool ready = wait_locked(
        [this] {
          const auto state = pa_stream_get_state(stream_.get());
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        kConnectTimeout);
    if (!ready) {
      return std::unexpected(
          DeviceError{DeviceErrorCode::Failed, "PulseAudio: timed out opening the stream"});
    }
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      return std::unexpected(context_error(context_.get(), DeviceErrorCode::Failed));
    }
    // Stores the first grant before the owner can call latency(). Setting live_ comes last:
    // failures up to here are returned from open(), later ones go to the error callback, and none
    // is reported both ways.
    note_granted_latency(stream_.get());
    live_ = true;
    return {};
  }

  std::uint64_t underruns() const override { return underruns_.load(std::memory_order_relaxed); }

  std::chrono::milliseconds latency() const override {
    return std::chrono::milliseconds(latency_ms_.load(std::memory_order_relaxed));
  }

  // Also resizes minreq, so requests stay at a third of the new target. Dropping the operation
  // only releases our reference; the request still runs. Until the server agrees, latency() keeps
  // the old value.
  void request_latency(std::chrono::milliseconds latency) override {
    Lock lock(mainloop_.get());
    const pa_buffer_attr attr = playback_attr(latency, spec_);
    // Not waited for: the answer updates latency() on the loop thread.
    OperationPtr op(pa_stream_set_buffer_attr(stream_.get(), &attr, on_buffer_attr, this));
  }

  // Neither is waited for: a cork answered late, or never, must not hold up the voice,
  // and the operations keep their order on the connection.
  void pause() override { cork(true); }
  void resume() override { cork(false); }

  // Unlike resume(), waits for the server's answer, so that a stream that cannot start is returned
  // as an error. This can block the caller for up to kQueryTimeout.
  std::expected<void, DeviceError> play() override {
    Lock lock(mainloop_.get());
    // Reset first, or the answer to an earlier play() would pass for this one.
    cork_result_ = -1;
    if (!complete_locked(pa_stream_cork(stream_.get(), 0, on_success, this)) || cork_result_ <= 0) {
      return std::unexpected(context_error(context_.get(), DeviceErrorCode::Failed));
    }
    return {};
  }

 private:
  // Holds the main loop lock for a scope. PulseAudio forbids taking it on the loop thread, so
  // fill() and error() must not call request_latency(), pause(), resume() or play().
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~Lock() { pa_threaded_mainloop_unlock(m_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* m_;
  };

  void cork(bool corked) {
    Lock lock(mainloop_.get());
    OperationPtr op(pa_stream_cork(stream_.get(), corked ? 1 : 0, nullptr, nullptr));
  }

  // Waits (the loop's lock held) until the operation has run; false when it could not
  // be sent or did not finish in time.
  bool complete_locked(pa_operation* operation) {
    // PulseAudio returns no operation when it cannot send one, for example on a lost connection.
    // An operation that was cancelled also stops running and gives true here, which is why play()
    // checks cork_result_ as well.
    OperationPtr op(operation);
    if (!op) return false;
    return wait_locked([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; },
                       kQueryTimeout);
  }

  // Waits on the loop (its lock held) until done() or the time-out.
  bool wait_locked(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The threaded loop's wait has no deadline of its own, so a timer on the loop sets timed_out_
    // and signals. Other callbacks signal too, so each wake-up tests the condition again.
    timed_out_ = false;
    pa_time_event* timer = pa_context_rttime_new(
        context_.get(), pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000, on_timer,
        this);
    while (!done() && !timed_out_) pa_threaded_mainloop_wait(mainloop_.get());
    // Freed while the lock is held, so that it cannot fire later and end the next wait too early.
    if (timer) {
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_.get());
      api->time_free(timer);
    }
    // Asked once more, so a condition met just as the time ran out still counts as success.
    return done();
  }

  // Runs on the loop thread, and so does the error callback it calls. One lost connection can come
  // through twice, from the context and from its stream. The fallback text is used when the
  // context holds no error code.
  void report_failure(std::string_view fallback) {
    if (!live_ || closing_) return;
    const int err = pa_context_errno(context_.get());
    callbacks_->error(err != PA_OK ? std::string_view(pa_strerror(err)) : fallback);
  }

  static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* self = static_cast<PulseOutputStream*>(userdata);
    self->timed_out_ = true;
    pa_threaded_mainloop_signal(self->mainloop_.get(), 0);
  }

  // Signals on every state change, not only on failure, because open() waits for the ready state
  // through it.
  static void on_context_state(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseOutputStream*>(userdata);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      self->report_failure("connection to the sound server lost");
    }
    pa_threaded_mainloop_signal(self->mainloop_.get(), 0);
  }

  // Failure here can concern the stream alone, as when its sink is removed while the connection
  // stays up.
  static void on_stream_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseOutputStream*>(userdata);
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      self->report_failure("stream ended");
    }
    pa_threaded_mainloop_signal(self->mainloop_.get(), 0);
  }

  // On the loop thread, with its lock held.
  void note_granted_latency(pa_stream* stream) {
    // Rounded down to whole milliseconds: a grant of 5000 bytes in 16-bit stereo at 48 kHz is
    // 26041 microseconds and is stored as 26.
    if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream)) {
      latency_ms_.store(static_cast<std::int64_t>(pa_bytes_to_usec(got->tlength, &spec_) / 1000),
                        std::memory_order_relaxed);
    }
  }

  static void on_buffer_attr(pa_stream* stream, int success, void* userdata) {
    if (success) static_cast<PulseOutputStream*>(userdata)->note_granted_latency(stream);
  }

  // Real-time: the server ran out of data; counted for the owner, who grows the buffer.
  static void on_underflow(pa_stream*, void* userdata) {
    static_cast<PulseOutputStream*>(userdata)->underruns_.fetch_add(1, std::memory_order_relaxed);
  }

  // Only play() passes this callback; cork() passes none, so a late answer to a pause cannot
  // overwrite cork_result_.
  static void on_success(pa_stream*, int success, void* userdata) {
    auto* self = static_cast<PulseOutputStream*>(userdata);
    self->cork_result_ = success;
    pa_threaded_mainloop_signal(self->mainloop_.get(), 0);
  }

  // Real-time: runs on the loop thread with its lock held.
  static void on_write(pa_stream* stream, std::size_t nbytes, void* userdata) {
    auto* self = static_cast<PulseOutputStream*>(userdata);
    const std::size_t frame = self->frame_bytes_;
    // The server may offer a smaller block than it asked for, so this goes on until less than a
    // frame is left. With 4-byte frames and a request of 5763 bytes, up to 5760 are written and
    // the last 3 end the loop.
    while (nbytes >= frame) {
      void* data = nullptr;
      std::size_t n = nbytes;
      if (pa_stream_begin_write(stream, &data, &n) < 0 || !data) return;
      n = std::min(n, nbytes);
      // A partial frame would shift the channels of everything written after it.
      n -= n % frame;
      // A block obtained from begin_write has to be either written or cancelled.
      if (n == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      // The spans count interleaved samples, not frames: 5760 bytes are 2880 16-bit samples, or
      // 1440 stereo frames. The else branch can assume float because build_output_stream() refuses
      // other formats.
      if (self->format_ == SampleFormat::I16) {
        self->callbacks_->fill(std::span<std::int16_t>(static_cast<std::int16_t*>(data), n / 2));
      } else {
        self->callbacks_->fill(std::span<float>(static_cast<float*>(data), n / 4));
      }
      // The data already lies in the block from begin_write, so no free callback is passed.
      if (pa_stream_write(stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= n;
    }
  }

  ThreadedMainloopPtr mainloop_;
  ContextPtr context_;
  StreamPtr stream_;
  std::unique_ptr<StreamCallbacks> callbacks_;
  const SampleFormat format_;
  pa_sample_spec spec_{};
  std::size_t frame_bytes_ = 0;
  // These two are atomic because underruns() and latency() read them without the lock. Relaxed
  // order is enough, as no other data depends on them.
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::int64_t> latency_ms_{0};  // the granted target
  // The flags below are guarded by the main loop lock.
  bool live_ = false;  // open() finished: failures from now on go to the error callback
  bool closing_ = false;
  bool timed_out_ = false;
  // -1 until the server answers, then 0 for refused or positive for done.
  int cork_result_ = -1;
};

// A record stream of a monitor source on a plain main loop driven by read().
class PulseCaptureStream final : public CaptureStream {
 public:
  explicit PulseCaptureStream(std::unique_ptr<QueryConnection> connection)
      : connection_(std::move(connection)) {}

  // Needs no lock: the loop has no thread of its own, so no callback can run beside this.
  ~PulseCaptureStream() override {
    if (stream_) {
      pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
      pa_stream_disconnect(stream_.get());
    }
  }

  // Call once, before read() or info(). It selects a sink, then records that sink's monitor on the
  // same connection.
  std::expected<void, DeviceError> open(std::chrono::milliseconds fragment) {
    auto& q = *connection_;
    // The speakers the user hears, never the sink Sonvex plays into: that one carries
    // the user's own voice, which the canceller would then take away.
    auto sinks = list_sinks(q);
    if (!sinks) return std::unexpected(sinks.error());
    std::vector<Device> candidates;
    for (const auto& record : *sinks) {
      // A sink without a monitor cannot be recorded, so it is not offered as a choice.
      if (!record.monitor.empty()) candidates.push_back(Device{record.name, record.description});
    }
    const auto chosen = choose_reference_device(candidates, default_sink_name(q));
    if (!chosen) {
      return std::unexpected(DeviceError{DeviceErrorCode::NotFound, std::string(kNoEchoReference)});
    }
    // Goes back from the chosen id to the full record, since Device carries neither the monitor
    // name nor the sample spec. This relies on the choice being one of the candidates.
    auto sink = std::find_if(sinks->begin(), sinks->end(),
                             [&](const SinkRecord& r) { return r.name == chosen->id; });
    info_.device_name = sink->description.value_or(sink->name);
    info_.sample_rate_hz = sink->spec.rate;
    info_.channels = sink->spec.channels;

    // Keeps the sink's own rate and channel count, so the server converts only the sample type.
    // The same values are in info_, which tells the reader how to interpret the samples.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sink->spec.rate, sink->spec.channels};
    stream_.reset(pa_stream_new(q.context(), "Sonvex speaker capture", &spec, nullptr));
    if (!stream_) return std::unexpected(context_error(q.context(), DeviceErrorCode::Failed));
    frame_samples_ = spec.channels;
    pa_stream_set_read_callback(stream_.get(), on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // The one buffer field set for recording. A 10 ms fragment of float stereo at 48 kHz is 480
    // frames of 8 bytes, 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(usec_to_bytes(fragment, spec));
    if (pa_stream_connect_record(stream_.get(), sink->monitor.c_str(), &attr,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
      return std::unexpected(context_error(q.context(), DeviceErrorCode::Failed));
    }
    // Ends on a failed stream as well as on a ready one, so the state is checked again below.
    const bool ready = q.run_until([s = stream_.get()] {
      const auto state = pa_stream_get_state(s);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!ready || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      return std::unexpected(context_error(q.context(), DeviceErrorCode::Failed));
    }
    return {};
  }

  const CaptureInfo& info() const override { return info_; }

  std::expected<std::size_t, DeviceError> read(std::vector<float>& out,
                                               std::chrono::milliseconds timeout) override {
    // Appends to out and returns the number of samples, not frames. Running out of time without
    // data is no error and returns 0.
    auto& q = *connection_;
    (void)q.run_until([this] { return !pending_.empty() || failed_ || !healthy(); }, timeout);
    // A failure comes before data: samples still pending when the stream breaks are not delivered.
    if (failed_ || !healthy()) {
      return std::unexpected(context_error(q.context(), DeviceErrorCode::Failed));
    }
    // Hands out whole frames only. With 2 channels and 961 pending samples, 960 go out and the
    // last one waits for the next read().
    const std::size_t n = pending_.size() - pending_.size() % frame_samples_;
    out.insert(out.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  bool healthy() const {
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(connection_->context())) &&
           PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()));
  }

  // Takes everything the server has ready, so one wake-up may add several fragments to pending_.
  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseCaptureStream*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(stream, &data, &n) < 0) {
        self->failed_ = true;
        return;
      }
      // No bytes means an empty buffer, and then nothing may be dropped. A null pointer with a
      // size is a hole in the recording instead; it is filled at its full length so that later
      // samples keep their place in time, and it must be dropped like data.
      if (n == 0) return;
      const std::size_t samples = n / sizeof(float);
      if (data) {
        const auto* f = static_cast<const float*>(data);
        self->pending_.insert(self->pending_.end(), f, f + samples);
      } else {
        self->pending_.insert(self->pending_.end(), samples, 0.0f);  // a hole: silence
      }
      // Only after the copy, since the peeked memory is invalid once dropped.
      pa_stream_drop(stream);
    }
  }

  // Declared before stream_ so that it is destroyed after it: the stream needs its context and
  // loop until the end.
  std::unique_ptr<QueryConnection> connection_;
  StreamPtr stream_;
  CaptureInfo info_;
  // Starts at 1 so that the remainder in read() never divides by zero; open() sets it to the
  // channel count.
  std::size_t frame_samples_ = 1;
  std::vector<float> pending_;
  bool failed_ = false;
};

}  // namespace

// A server without sinks gives an empty list, not an error.
std::expected<std::vector<Device>, DeviceError> PulseBackend::output_devices() {
  auto q = QueryConnection::connect();
  if (!q) return std::unexpected(q.error());
  auto sinks = list_sinks(**q);
  if (!sinks) return std::unexpected(sinks.error());
  std::vector<Device> devices;
  for (auto& sink : *sinks)
    devices.push_back(Device{std::move(sink.name), std::move(sink.description)});
  return devices;
}

// Takes two queries, so a default sink removed between them also gives nullopt, as does any
// failure on the way.
std::optional<Device> PulseBackend::default_output_device() {
  auto q = QueryConnection::connect();
  if (!q) return std::nullopt;
  const auto name = default_sink_name(**q);
  if (!name) return std::nullopt;
  auto sink = sink_by_name(**q, *name);
  if (!sink) return std::nullopt;
  return Device{std::move(sink->name), std::move(sink->description)};
}

// Uses the sink's own rate and channel count, so a stream built from this needs no resampling. The
// format can be Other, which build_output_stream() then refuses.
std::expected<DeviceConfig, DeviceError> PulseBackend::default_config(const Device& device) {
  auto q = QueryConnection::connect();
  if (!q) return std::unexpected(q.error());
  auto sink = sink_by_name(**q, device.id);
  if (!sink) return std::unexpected(sink.error());
  return DeviceConfig{sink->spec.rate, sink->spec.channels, device_format(sink->spec.format)};
}

std::expected<std::unique_ptr<OutputStream>, DeviceError> PulseBackend::build_output_stream(
    const Device& device, const DeviceConfig& config, std::unique_ptr<StreamCallbacks> callbacks) {
  // StreamCallbacks is filled only as 16-bit or float, so no other format can be served.
  if (config.format != SampleFormat::I16 && config.format != SampleFormat::F32) {
    return std::unexpected(DeviceError{DeviceErrorCode::Failed, "Unsupported sample format"});
  }
  const pa_sample_spec spec{
      config.format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE,
      config.sample_rate_hz, static_cast<std::uint8_t>(config.channels)};
  // The channel count is checked before its narrowing too: 258 channels would become 2 in the
  // 8-bit field and pass as a valid spec.
  if (!pa_sample_spec_valid(&spec) || config.channels > PA_CHANNELS_MAX) {
    return std::unexpected(DeviceError{
        DeviceErrorCode::Failed, fmt::format("PulseAudio: invalid stream format {} Hz, {} channels",
                                             config.sample_rate_hz, config.channels)});
  }
  // The stream owns the callbacks from here on, so when open() fails they are destroyed with it.
  auto stream = std::make_unique<PulseOutputStream>(std::move(callbacks), config.format);
  if (auto opened = stream->open(device, spec, options_.stream_latency); !opened) {
    return std::unexpected(opened.error());
  }
  return stream;
}

// The connection moves into the stream and stays open as long as it does, unlike in the queries
// above.
std::expected<std::unique_ptr<CaptureStream>, DeviceError> PulseBackend::open_loopback_capture() {
  auto q = QueryConnection::connect();
  if (!q) return std::unexpected(q.error());
  auto stream = std::make_unique<PulseCaptureStream>(std::move(*q));
  if (auto opened = stream->open(options_.capture_fragment); !opened) {
    return std::unexpected(opened.error());
  }
  return stream;
}

// Uses the default Options: a 30 ms output target and 10 ms capture fragments.
std::shared_ptr<DeviceBackend> default_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace sonvex_audio::engine
