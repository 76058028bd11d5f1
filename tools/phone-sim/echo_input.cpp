/*
 * Records a PulseAudio source on a thread of its own, convolves it with a room response and adds
 * the result to blocks the caller passes in. Each 480-sample read goes through convolve, whose
 * finished samples queue in ready_; mix_into takes them from there under the same mutex. The queue
 * absorbs the difference in pace between the two sides: mixing waits for a backlog first, and a
 * caller that falls behind loses the oldest samples.
 */
#include "tools/phone-sim/echo_input.hpp"

#include <kissfft/kiss_fftr.h>
#include <pulse/error.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace phone_sim {
namespace {

constexpr std::size_t kBlock = 480;          // 10 ms per read
constexpr std::size_t kPrime = 3 * kBlock;   // backlog before echo is handed out
constexpr std::size_t kMaxBacklog = 48'000;  // a stalled sender drops the oldest

// x convolved with h by one FFT of a size that holds the whole result.
std::vector<float> convolve_full(std::span<const float> x, std::span<const float> h) {
  // The full result has x + h - 1 samples; a smaller FFT would wrap its end onto its start. A
  // 480-sample block and a 24,000-sample room give n = 32,768.
  std::size_t n = 2;
  while (n < x.size() + h.size()) n *= 2;
  kiss_fftr_cfg fwd = kiss_fftr_alloc(int(n), 0, nullptr, nullptr);
  kiss_fftr_cfg inv = kiss_fftr_alloc(int(n), 1, nullptr, nullptr);
  std::vector<float> a(n, 0.0f), b(n, 0.0f), y(n);
  std::copy(x.begin(), x.end(), a.begin());
  std::copy(h.begin(), h.end(), b.begin());
  std::vector<kiss_fft_cpx> fa(n / 2 + 1), fb(n / 2 + 1);
  kiss_fftr(fwd, a.data(), fa.data());
  kiss_fftr(fwd, b.data(), fb.data());
  for (std::size_t k = 0; k < fa.size(); ++k) {
    fa[k] = {fa[k].r * fb[k].r - fa[k].i * fb[k].i, fa[k].r * fb[k].i + fa[k].i * fb[k].r};
  }
  kiss_fftri(inv, fa.data(), y.data());
  kiss_fftr_free(fwd);
  kiss_fftr_free(inv);
  y.resize(x.size() + h.size() - 1);
  // kiss_fftri does not scale, so the forward and inverse passes together multiply by n.
  for (float& v : y) v /= float(n);
  return y;
}

}  // namespace

std::vector<float> room_response(double rt60_s, float gain, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise;
  const double length_s = std::clamp(rt60_s, 0.01, 0.5);
  std::vector<double> h(std::size_t(length_s * EchoInput::kRateHz));
  double energy = 0.0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const double t = double(i) / EchoInput::kRateHz;
    // e^-6.9078 is 0.001, so the tail has fallen by 60 dB at t = rt60_s. The first sample is the
    // direct sound; being 1, it also keeps energy above zero for the division below.
    h[i] = i == 0 ? 1.0 : 0.3 * noise(rng) * std::exp(-6.9078 * t / rt60_s);
    energy += h[i] * h[i];
  }
  std::vector<float> out(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) out[i] = float(h[i] / std::sqrt(energy) * gain);
  return out;
}

std::expected<std::unique_ptr<EchoInput>, std::string> EchoInput::open(const std::string& source,
                                                                       std::vector<float> room) {
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRateHz, 1};
  pa_buffer_attr attr{};
  attr.maxlength = std::uint32_t(-1);
  attr.fragsize = kBlock * sizeof(float);
  int error = 0;
  pa_simple* pa = pa_simple_new(nullptr, "phone-sim", PA_STREAM_RECORD, source.c_str(),
                                "speakers heard by the phone", &format, nullptr, &attr, &error);
  if (!pa) return std::unexpected("cannot record " + source + ": " + pa_strerror(error));
  return std::unique_ptr<EchoInput>(new EchoInput(pa, std::move(room)));
}

EchoInput::EchoInput(pa_simple* pa, std::vector<float> room)
    : pa_(pa), room_(std::move(room)), tail_(room_.size(), 0.0f) {
  thread_ = std::thread([this] { record(); });
}

EchoInput::~EchoInput() {
  stop_ = true;
  // A blocked read returns within one 10 ms fragment.
  if (thread_.joinable()) thread_.join();
  // Only after the join, since record reads from pa_ until then.
  pa_simple_free(pa_);
}

void EchoInput::record() {
  std::vector<float> block(kBlock);
  while (!stop_) {
    int error = 0;
    if (pa_simple_read(pa_, block.data(), block.size() * sizeof(float), &error) < 0) return;
    convolve(block);
  }
}

void EchoInput::convolve(std::span<const float> block) {
  // Overlap-add: this block's echo lands on the pending tail of the earlier ones.
  const auto y = convolve_full(block, room_);
  // A room of R samples makes y R + 479 long: the first 480 are finished with this block, and the
  // R - 1 after them wait for later ones.
  if (tail_.size() < y.size()) tail_.resize(y.size(), 0.0f);
  for (std::size_t i = 0; i < y.size(); ++i) tail_[i] += y[i];
  std::vector<float> done(tail_.begin(), tail_.begin() + std::ptrdiff_t(block.size()));
  tail_.erase(tail_.begin(), tail_.begin() + std::ptrdiff_t(block.size()));
  tail_.resize(y.size(), 0.0f);
  // Locked only now, so mix_into does not wait for the FFT; tail_ is the recording thread's alone.
  std::lock_guard lock(mutex_);
  ready_.insert(ready_.end(), done.begin(), done.end());
  while (ready_.size() > kMaxBacklog) ready_.pop_front();
}

void EchoInput::mix_into(std::span<float> out) {
  std::lock_guard lock(mutex_);
  if (!primed_) {
    // For a 960-sample out this waits for 2,400 samples, which leaves 1,440, or 30 ms, after the
    // first mix.
    if (ready_.size() < kPrime + out.size()) return;
    // What was recorded before streaming began would only add lag.
    while (ready_.size() > kPrime + out.size()) ready_.pop_front();
    primed_ = true;
  }
  // out gets echo over its whole length or not at all.
  if (ready_.size() < out.size()) {
    primed_ = false;  // an underrun: gather the backlog again
    return;
  }
  for (float& v : out) {
    v += ready_.front();
    ready_.pop_front();
  }
}

}  // namespace phone_sim
