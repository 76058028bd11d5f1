/*
 * Plays scripted output devices and a scripted capture without any sound system.
 * build_output_stream() makes a FakeStream that the backend and the returned handle share, so its
 * recording and counters can still be read after the handle has closed it. Audio moves only in
 * pump(), called from outside or by the clock thread that play() starts, and only between play and
 * close while not paused. Capture runs the other way: a read goes back to the backend and waits
 * there for a queued packet. Stream and backend each have a mutex of their own.
 */
#include "sonvex-audio/engine/device_fake.hpp"

#include <algorithm>

namespace sonvex_audio::engine {

FakeStream::FakeStream(Device device, DeviceConfig config,
                       std::unique_ptr<StreamCallbacks> callbacks, bool record)
    : device_(std::move(device)),
      config_(config),
      record_(record),
      callbacks_(std::move(callbacks)) {}

// Holds mutex_ while the engine's callback runs, so the callback must not call a method of this
// stream that locks it; underruns() is atomic and can be read from there.
std::vector<float> FakeStream::pump(std::size_t frames) {
  std::lock_guard lock(mutex_);
  if (!callbacks_ || !playing_ || paused_) return {};
  // Buffers count samples, not frames: 480 frames of stereo make 960 interleaved samples.
  const std::size_t n = frames * config_.channels;
  ++callback_count_;
  std::vector<float> out(n);
  if (config_.format == SampleFormat::I16) {
    // The scratch buffer keeps its old contents between pumps of the same size, so fill() has to
    // write the whole span, silence included.
    scratch_i16_.resize(n);
    callbacks_->fill(std::span<std::int16_t>(scratch_i16_));
    // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5; the largest value, 32767, stays just
    // below 1.0.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(scratch_i16_[i]) / 32768.0f;
    if (record_) played_i16_.insert(played_i16_.end(), scratch_i16_.begin(), scratch_i16_.end());
  } else {
    scratch_f32_.resize(n);
    callbacks_->fill(std::span<float>(scratch_f32_));
    std::copy(scratch_f32_.begin(), scratch_f32_.end(), out.begin());
    if (record_) played_f32_.insert(played_f32_.end(), scratch_f32_.begin(), scratch_f32_.end());
  }
  return out;
}

// Unlike pump(), this does not scale 16-bit samples: 16384 comes back as 16384.0, not 0.5. The
// result is empty when the stream does not record.
std::vector<float> FakeStream::played() const {
  std::lock_guard lock(mutex_);
  if (config_.format != SampleFormat::I16) return played_f32_;
  std::vector<float> out(played_i16_.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(played_i16_[i]);
  return out;
}

std::vector<std::int16_t> FakeStream::played_i16() const {
  std::lock_guard lock(mutex_);
  return played_i16_;
}

// Works before play and while paused too, since only closing takes the callbacks away. The error
// callback runs under mutex_, with the same limits as fill().
void FakeStream::fail(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (callbacks_) callbacks_->error(text);
}

void FakeStream::force_underruns(std::uint64_t episodes) {
  // Only the counter moves; the audio is untouched. Relaxed order is enough because no other data
  // is published through the count.
  underruns_.fetch_add(episodes, std::memory_order_relaxed);
}

std::uint64_t FakeStream::underruns() const { return underruns_.load(std::memory_order_relaxed); }

std::chrono::milliseconds FakeStream::latency() const {
  std::lock_guard lock(mutex_);
  return latency_;
}

void FakeStream::request_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mutex_);
  latency_ = latency;
}

// Leaves playing_ alone, so resuming a stream that was never played does not start it. Repeated
// calls count each time, even when the state does not change.
void FakeStream::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
  ++pauses_;
}

void FakeStream::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  ++resumes_;
}

std::uint64_t FakeStream::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

std::uint64_t FakeStream::resumes() const {
  std::lock_guard lock(mutex_);
  return resumes_;
}

bool FakeStream::is_playing() const {
  std::lock_guard lock(mutex_);
  // The same three conditions that pump() checks before it runs a callback.
  return playing_ && !paused_ && callbacks_;
}

bool FakeStream::is_closed() const {
  std::lock_guard lock(mutex_);
  return !callbacks_;
}

std::uint64_t FakeStream::callbacks() const {
  std::lock_guard lock(mutex_);
  return callback_count_;
}

void FakeStream::set_playing() {
  std::lock_guard lock(mutex_);
  playing_ = true;
}

// Taking the lock waits for a pump in progress, so no callback runs once this returns. Closing
// twice is harmless.
void FakeStream::close() {
  // Declared outside the locked block so that the callbacks are destroyed after mutex_ is
  // released; their destructor may then take other locks or call this stream.
  std::unique_ptr<StreamCallbacks> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::move(callbacks_);
    playing_ = false;
  }
}

namespace {

// The handle the engine owns; the clock thread, if any, ends before the stream closes.
class FakeOutputStream final : public OutputStream {
 public:
  FakeOutputStream(std::shared_ptr<FakeStream> stream, std::optional<DeviceError> play_error,
                   std::optional<std::chrono::milliseconds> clock)
      : stream_(std::move(stream)), play_error_(std::move(play_error)), clock_(clock) {}

  ~FakeOutputStream() override {
    // Joined by hand because the jthread member would stop only after this body, when the stream
    // is already closed. The join can take about one clock period, as the thread's sleep is not
    // interrupted.
    if (clock_thread_.joinable()) {
      clock_thread_.request_stop();
      clock_thread_.join();
    }
    stream_->close();
  }

  std::expected<void, DeviceError> play() override {
    // The error was copied when the stream was built, so a later set_play_error() affects only
    // streams built after it.
    if (play_error_) return std::unexpected(*play_error_);
    stream_->set_playing();
    if (clock_) {
      // The thread holds its own reference to the stream and a copy of the period, and never
      // touches the handle.
      clock_thread_ = std::jthread([stream = stream_, period = *clock_](std::stop_token stop) {
        // Multiplies before dividing to keep precision: 48000 Hz × 10 ms / 1000 gives 480 frames,
        // and 44100 Hz gives 441. A fraction of a frame is dropped.
        const std::size_t frames =
            static_cast<std::size_t>(stream->config().sample_rate_hz * period.count() / 1000);
        auto next = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
          (void)stream->pump(frames);
          // Steps from the last deadline, not from now, so delays do not add up; after a stall the
          // overdue callbacks run back to back until the clock has caught up.
          next += period;
          std::this_thread::sleep_until(next);
        }
      });
    }
    return {};
  }

  std::uint64_t underruns() const override { return stream_->underruns(); }
  std::chrono::milliseconds latency() const override { return stream_->latency(); }
  void request_latency(std::chrono::milliseconds latency) override {
    stream_->request_latency(latency);
  }
  void pause() override { stream_->pause(); }
  void resume() override { stream_->resume(); }

 private:
  std::shared_ptr<FakeStream> stream_;
  std::optional<DeviceError> play_error_;
  std::optional<std::chrono::milliseconds> clock_;
  std::jthread clock_thread_;
};

class FakeCaptureStream final : public CaptureStream {
 public:
  FakeCaptureStream(FakeBackend& backend, CaptureInfo info)
      : backend_(backend), info_(std::move(info)) {}

  const CaptureInfo& info() const override { return info_; }

  // Appends to `out` without clearing it and returns the number of samples added, not frames. A
  // timeout returns 0 and leaves `out` as it was.
  std::expected<std::size_t, DeviceError> read(std::vector<float>& out,
                                               std::chrono::milliseconds timeout) override {
    auto packet = backend_.next_capture_packet(timeout);
    if (!packet) return std::unexpected(packet.error());
    if (!*packet) return 0;
    out.insert(out.end(), (*packet)->begin(), (*packet)->end());
    return (*packet)->size();
  }

 private:
  FakeBackend& backend_;  // outlives the stream: the capture holds the backend
  CaptureInfo info_;
};

}  // namespace

FakeBackend::FakeBackend(Options options) : options_(options) {}

FakeBackend::~FakeBackend() = default;

void FakeBackend::set_devices(std::vector<FakeDevice> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void FakeBackend::set_default(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  default_id_ = std::move(id);
}

void FakeBackend::set_enumeration_error(std::optional<DeviceError> error) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(error);
}

void FakeBackend::set_build_error(std::optional<DeviceError> error) {
  std::lock_guard lock(mutex_);
  build_error_ = std::move(error);
}

void FakeBackend::set_play_error(std::optional<DeviceError> error) {
  std::lock_guard lock(mutex_);
  play_error_ = std::move(error);
}

// Replaces the whole script, unread packets included. A capture that is already open reads from
// the new script but keeps the info it was opened with.
void FakeBackend::set_capture(FakeCaptureScript script) {
  {
    std::lock_guard lock(mutex_);
    capture_ = std::move(script);
  }
  // Notifies after unlocking, so a woken reader does not run straight into a held mutex.
  capture_arrived_.notify_all();
}

void FakeBackend::push_capture_packet(std::vector<float> packet) {
  {
    std::lock_guard lock(mutex_);
    capture_.packets.push_back(std::move(packet));
  }
  capture_arrived_.notify_all();
}

std::vector<std::shared_ptr<FakeStream>> FakeBackend::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<FakeStream> FakeBackend::last_stream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

std::shared_ptr<FakeStream> FakeBackend::last_stream_on(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  // Searches from the newest, so a stream rebuilt on the same device hides the earlier ones.
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if ((*it)->device().id == device_id) return *it;
  }
  return nullptr;
}

std::size_t FakeBackend::build_count() const {
  std::lock_guard lock(mutex_);
  // Closed streams stay in the list and still count; builds that failed never entered it.
  return streams_.size();
}

std::expected<std::vector<Device>, DeviceError> FakeBackend::output_devices() {
  std::lock_guard lock(mutex_);
  if (enumeration_error_) return std::unexpected(*enumeration_error_);
  std::vector<Device> out;
  for (const auto& d : devices_) out.push_back(Device{d.id, d.name});
  return out;
}

std::optional<Device> FakeBackend::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!default_id_) return std::nullopt;
  for (const auto& d : devices_) {
    if (d.id == *default_id_) return Device{d.id, d.name};
  }
  // The default id may name a device that is not in the list, for instance after set_devices()
  // removed it; that reads as having no default.
  return std::nullopt;
}

std::expected<DeviceConfig, DeviceError> FakeBackend::default_config(const Device& device) {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_) {
    if (d.id != device.id) continue;
    if (d.config_error) return std::unexpected(*d.config_error);
    return d.config;
  }
  return std::unexpected(DeviceError{DeviceErrorCode::NotFound, "No such device"});
}

// The device and format are taken as given, without a look at devices_. A scripted build error
// destroys the callbacks along with the failed call.
std::expected<std::unique_ptr<OutputStream>, DeviceError> FakeBackend::build_output_stream(
    const Device& device, const DeviceConfig& config, std::unique_ptr<StreamCallbacks> callbacks) {
  std::lock_guard lock(mutex_);
  if (build_error_) return std::unexpected(*build_error_);
  auto stream = std::make_shared<FakeStream>(device, config, std::move(callbacks),
                                             /*record=*/options_.record && !options_.clocked);
  // The backend's copy must be stored before `stream` is moved into the handle below, which leaves
  // it null.
  streams_.push_back(stream);
  std::optional<std::chrono::milliseconds> clock;
  if (options_.clocked) clock = options_.clock_period;
  return std::make_unique<FakeOutputStream>(std::move(stream), play_error_, clock);
}

std::expected<std::unique_ptr<CaptureStream>, DeviceError> FakeBackend::open_loopback_capture() {
  std::lock_guard lock(mutex_);
  if (capture_.open_error) return std::unexpected(*capture_.open_error);
  // Captures opened on one backend share a single queue, so each packet reaches just one of them.
  return std::make_unique<FakeCaptureStream>(*this, capture_.info);
}

std::expected<std::optional<std::vector<float>>, DeviceError> FakeBackend::next_capture_packet(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait releases mutex_, which lets push_capture_packet() add a packet meanwhile. The
  // condition is checked again on each wake-up, so a spurious one does not end the wait early.
  capture_arrived_.wait_for(lock, timeout,
                            [&] { return !capture_.packets.empty() || capture_.read_error; });
  // Packets go before the error: with two queued and read_error set, two reads succeed and the
  // third fails. The error stays set, so further reads fail as well until packets or a new script
  // arrive.
  if (!capture_.packets.empty()) {
    auto packet = std::move(capture_.packets.front());
    capture_.packets.pop_front();
    return packet;
  }
  if (capture_.read_error) return std::unexpected(*capture_.read_error);
  return std::optional<std::vector<float>>{};
}

std::shared_ptr<DeviceBackend> make_null_backend() {
  FakeBackend::Options options;
  // With a clock nobody has to pump, and nothing is recorded, so a long run does not pile up
  // samples.
  options.clocked = true;
  auto backend = std::make_shared<FakeBackend>(options);
  backend->set_devices(
      {FakeDevice{"null", "Null Output", DeviceConfig{48000, 2, SampleFormat::F32}}});
  backend->set_default("null");
  return backend;
}

}  // namespace sonvex_audio::engine
