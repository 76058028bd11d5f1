// The echo model's quality gates, measured through the stage itself on a fixed
// part of the held-out material (tools/models/aec7.py sample).
#include <gtest/gtest.h>

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sonvex-audio/dsp/echo_canceller.hpp"
#include "sonvex-infer/models/embedded_models.hpp"

namespace sonvex_audio::dsp {
namespace {

constexpr std::size_t kRate = 48'000;
constexpr std::size_t kSettle = 2 * kRate;  // judged from 2 s on

struct Speech {
  std::vector<float> far, near;
};

// 48 kHz int16 stereo: far-end speech left, near-end speech right.
Speech load_speech() {
  std::ifstream in(SONVEX_SOURCE_DIR "/sonvex-audio/dsp/testdata/echo_gate_speech.s16",
                   std::ios::binary);
  std::vector<std::int16_t> pcm(4 * kRate * 2);
  in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  EXPECT_TRUE(in) << "missing test material";
  Speech s;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    s.far.push_back(static_cast<float>(pcm[i]) / 32768.0f);
    s.near.push_back(static_cast<float>(pcm[i + 1]) / 32768.0f);
  }
  return s;
}

// x at twice its rate, through the spectrum (x's band is all there is).
std::vector<float> doubled_rate(const std::vector<float>& x) {
  const std::size_t n = x.size(), m = 2 * n;
  kiss_fftr_cfg fwd = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  kiss_fftr_cfg inv = kiss_fftr_alloc(static_cast<int>(m), 1, nullptr, nullptr);
  std::vector<kiss_fft_cpx> spectrum(m / 2 + 1, kiss_fft_cpx{0.0f, 0.0f});
  kiss_fftr(fwd, x.data(), spectrum.data());
  spectrum[n / 2] = {spectrum[n / 2].r / 2.0f, 0.0f};
  std::vector<float> y(m);
  kiss_fftri(inv, spectrum.data(), y.data());
  kiss_fftr_free(fwd);
  kiss_fftr_free(inv);
  for (float& v : y) v /= static_cast<float>(n);
  return y;
}

// Voices of a family that no fit or training run hears, their level moving between
// sentences (tools/models/aec7.py sample-held-out): 13 s, stored at 24 kHz.
Speech load_held_out_speech() {
  constexpr std::size_t kSamples = 13 * kRate / 2;
  std::ifstream in(SONVEX_SOURCE_DIR "/sonvex-audio/dsp/testdata/echo_gate_held_out.s16",
                   std::ios::binary);
  std::vector<std::int16_t> pcm(kSamples * 2);
  in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  EXPECT_TRUE(in) << "missing test material";
  std::vector<float> far, near;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    far.push_back(static_cast<float>(pcm[i]) / 32768.0f);
    near.push_back(static_cast<float>(pcm[i + 1]) / 32768.0f);
  }
  return {doubled_rate(far), doubled_rate(near)};
}

// A room of another make than room_response's and the fit's: a short gap, discrete
// early reflections in the first 30 ms, and a diffuse tail whose highs die out twice
// as fast as its lows.
std::vector<float> held_out_room(double rt60, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise;
  std::uniform_real_distribution<double> uniform;
  std::vector<double> h(static_cast<std::size_t>(rt60 * kRate), 0.0);
  const auto gap = static_cast<std::size_t>((0.0005 + 0.0025 * uniform(rng)) * kRate);
  double low = 0.0;
  for (std::size_t i = gap; i < h.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double white = noise(rng);
    low += 0.18 * (white - low);  // about 1.5 kHz
    h[i] = 0.25 * std::min(t / 0.03, 1.0) *
           (low * std::exp(-6.9078 * t / rt60) + (white - low) * std::exp(-13.8 * t / rt60));
  }
  h[0] = 1.0;
  const int reflections = 6 + static_cast<int>(7 * uniform(rng));
  for (int r = 0; r < reflections; ++r) {
    const double t = 0.002 + 0.028 * uniform(rng);
    const double sign = uniform(rng) < 0.5 ? -1.0 : 1.0;
    h[static_cast<std::size_t>(t * kRate)] +=
        sign * (0.2 + 0.5 * uniform(rng)) * std::exp(-t / 0.02);
  }
  double energy = 0.0;
  for (double v : h) energy += v * v;
  std::vector<float> out(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) out[i] = static_cast<float>(h[i] / std::sqrt(energy));
  return out;
}

// A linear room: the direct path, then diffuse noise decaying by 60 dB in rt60.
std::vector<float> room_response(double rt60, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise;
  std::vector<float> h(static_cast<std::size_t>(rt60 * kRate));
  double energy = 0.0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    h[i] = static_cast<float>(i == 0 ? 1.0 : 0.3 * noise(rng) * std::exp(-6.9078 * t / rt60));
    energy += double(h[i]) * h[i];
  }
  for (float& v : h) v = static_cast<float>(v / std::sqrt(energy));
  return h;
}

// x convolved with h, cut to x's length and delayed by lag samples, through the
// spectrum.
std::vector<float> echo_of(const std::vector<float>& x, const std::vector<float>& h,
                           std::size_t lag, float gain) {
  std::size_t n = 1;
  while (n < x.size() + h.size()) n *= 2;
  kiss_fftr_cfg fwd = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  kiss_fftr_cfg inv = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
  std::vector<float> a(n), b(n), y(n);
  std::copy(x.begin(), x.end(), a.begin());
  std::copy(h.begin(), h.end(), b.begin());
  std::vector<kiss_fft_cpx> fa(n / 2 + 1), fb(n / 2 + 1);
  kiss_fftr(fwd, a.data(), fa.data());
  kiss_fftr(fwd, b.data(), fb.data());
  for (std::size_t k = 0; k < fa.size(); ++k) {
    const float re = fa[k].r * fb[k].r - fa[k].i * fb[k].i;
    const float im = fa[k].r * fb[k].i + fa[k].i * fb[k].r;
    fa[k] = {re, im};
  }
  kiss_fftri(inv, fa.data(), y.data());
  kiss_fftr_free(fwd);
  kiss_fftr_free(inv);
  std::vector<float> out(x.size(), 0.0f);
  for (std::size_t i = lag; i < x.size(); ++i) out[i] = y[i - lag] * gain / static_cast<float>(n);
  return out;
}

// The stage on mic against far, hop by hop as the chain hands them over.
std::vector<float> cancel(
    const std::vector<float>& mic, const std::vector<float>& far,
    sonvex_infer::models::ModelSource source = EchoCanceller::default_source()) {
  EchoCanceller echo(4'096, std::move(source));
  FarEndQueue queue;
  std::vector<float> out(mic.begin(), mic.end());
  for (std::size_t at = 0; at + 960 <= out.size(); at += 960) {
    queue.push(std::span(far).subspan(at, 960));
    EXPECT_EQ(echo.process(std::span(out).subspan(at, 960), 1, queue), std::nullopt);
  }
  return out;
}

double energy_db(std::span<const float> x) {
  double sum = 1e-20;
  for (float v : x) sum += double(v) * v;
  return 10.0 * std::log10(sum / static_cast<double>(x.size()));
}

// The near end's level in the output from `from` on (least-squares scale; the stage
// lags one hop).
double near_gain_db(const std::vector<float>& out, const std::vector<float>& near,
                    std::size_t from = kSettle, std::size_t to = SIZE_MAX) {
  double dot = 0.0, ref = 1e-20;
  for (std::size_t i = std::max<std::size_t>(from, 480); i < std::min(to, out.size()); ++i) {
    const double r = near[i - 480];
    dot += out[i] * r;
    ref += r * r;
  }
  return 20.0 * std::log10(std::abs(dot) / ref + 1e-20);
}

class EchoQuality : public ::testing::TestWithParam<double> {
 protected:
  static void SetUpTestSuite() { speech_ = new Speech(load_speech()); }
  static void TearDownTestSuite() { delete speech_; }
  static inline Speech* speech_ = nullptr;
};

TEST_P(EchoQuality, FarEndAloneLosesTwentyDecibelsAfterTwoSeconds) {
  const auto lag = static_cast<std::size_t>(GetParam() * kRate);
  const auto echo = echo_of(speech_->far, room_response(0.3, 5), lag, 0.5f);
  const auto out = cancel(echo, speech_->far);
  const double erle =
      energy_db(std::span(echo).subspan(kSettle)) - energy_db(std::span(out).subspan(kSettle));
  EXPECT_GE(erle, 20.0) << "lag " << GetParam() << " s";
  RecordProperty("erle_db", std::to_string(erle));
}

// The near talker from the call's start, and one who starts talking in a call
// whose filter has already learned the room: what tells an echo-path change from
// a near talker must not take the second for the first.
TEST_P(EchoQuality, NearEndSpeechSurvivesDoubleTalk) {
  const auto lag = static_cast<std::size_t>(GetParam() * kRate);
  const auto echo = echo_of(speech_->far, room_response(0.3, 5), lag, 0.5f);
  struct Case {
    const char* name;
    std::size_t near_from;
    double floor_db;  // a filter that has learned the room keeps the near end within 4 dB
  };
  for (const Case& c :
       {Case{"from_the_start", 0, -6.0}, Case{"after_convergence", 5 * kRate / 2, -4.0}}) {
    std::vector<float> near(speech_->near);
    std::fill(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(c.near_from), 0.0f);
    auto mic = echo;
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] += near[i];
    const double gain = near_gain_db(cancel(mic, speech_->far), near);
    EXPECT_GE(gain, c.floor_db) << c.name << ", lag " << GetParam() << " s";
    RecordProperty(std::string("near_gain_") + c.name + "_db", std::to_string(gain));
  }
}

INSTANTIATE_TEST_SUITE_P(Lags, EchoQuality, ::testing::Values(0.0, 0.15, 0.3),
                         [](const auto& info) {
                           return "Lag" + std::to_string(static_cast<int>(info.param * 1000)) +
                                  "ms";
                         });

TEST(EchoQualityNearEnd, AloneLosesAtMostOneDecibel) {
  const Speech s = load_speech();
  const std::vector<float> silent(s.far.size(), 0.0f);
  EXPECT_GE(near_gain_db(cancel(s.near, silent), s.near), -1.0);
}

// How fast the canceller learns a room: the echo return loss enhancement in the
// first second of the call, and in the second after the echo path changed (the
// phone moved: another room response and lag from 2 s on).
TEST(EchoQualityConvergence, LearnsARoomWithinASecond) {
  const Speech s = load_speech();
  const auto before = echo_of(s.far, room_response(0.3, 5), 2'400, 0.5f);
  const auto after = echo_of(s.far, room_response(0.5, 9), 9'600, 0.6f);
  std::vector<float> moved(before);
  std::copy(after.begin() + 2 * kRate, after.end(), moved.begin() + 2 * kRate);
  struct Case {
    const char* name;
    const std::vector<float>* mic;
    std::size_t from;
    double floor_db;  // a little below what the canceller reaches now
  };
  for (const Case& c : {Case{"first_second", &before, 0, 17.5},
                        Case{"after_path_change", &moved, 2 * kRate, 18.0}}) {
    const auto out = cancel(*c.mic, s.far);
    const double erle = energy_db(std::span(*c.mic).subspan(c.from, kRate)) -
                        energy_db(std::span(out).subspan(c.from, kRate));
    EXPECT_GE(erle, c.floor_db) << c.name;
    RecordProperty(std::string(c.name) + "_erle_db", std::to_string(erle));
  }
}

// The gates again on what nothing was fitted to: voices of the held-out family and
// rooms of another make (RT60 0.2-0.6 s, lags 20-120 ms), beside the figures of the
// material above (its room and lag 0.15 s, the talker from 2.5 s). The near talker
// who starts late starts 10 s into a call that has long cancelled well.
TEST(EchoQualityHeldOut, VoicesAndRoomsNoFitSaw) {
  const Speech trained = load_speech();
  const Speech held = load_held_out_speech();
  ASSERT_EQ(held.far.size(), 13 * kRate);
  struct Room {
    const char* name;
    double rt60, lag_s;
    float gain;
    std::uint32_t seed;
  };
  struct Figures {
    double erle = 0, first = 0, double_talk = 0, late = 0, double_first = 0;
  };
  const auto measure = [](const Speech& s, const std::vector<float>& h, double lag_s, float gain,
                          std::size_t late_from) {
    const auto lag = static_cast<std::size_t>(lag_s * kRate);
    const auto echo = echo_of(s.far, h, lag, gain);
    Figures f;
    const auto out = cancel(echo, s.far);
    f.erle =
        energy_db(std::span(echo).subspan(kSettle)) - energy_db(std::span(out).subspan(kSettle));
    f.first = energy_db(std::span(echo).first(kRate)) - energy_db(std::span(out).first(kRate));
    // Double talk from the start, over the first 4 s.
    const std::size_t four = 4 * kRate;
    std::vector<float> near(s.near.begin(), s.near.begin() + four);
    std::vector<float> mic(echo.begin(), echo.begin() + four),
        far(s.far.begin(), s.far.begin() + four);
    for (std::size_t i = 0; i < four; ++i) mic[i] += near[i];
    const auto both = cancel(mic, far);
    f.double_talk = near_gain_db(both, near);
    f.double_first = near_gain_db(both, near, 0, kRate);
    // The late talker.
    near = s.near;
    std::fill(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(late_from), 0.0f);
    mic = echo;
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] += near[i];
    f.late = near_gain_db(cancel(mic, s.far), near, late_from);
    return f;
  };
  std::cout << fmt::format("{:22} {:>7} {:>7} {:>7} {:>7} {:>7}\n", "material", "ERLE", "first",
                           "double", "late", "dt 1st");
  const auto row = [](const std::string& name, const Figures& f) {
    std::cout << fmt::format("{:22} {:7.2f} {:7.2f} {:7.2f} {:7.2f} {:7.2f}\n", name, f.erle,
                             f.first, f.double_talk, f.late, f.double_first);
  };
  row("trained 0.3 s/150 ms", measure(trained, room_response(0.3, 5), 0.15, 0.5f, 5 * kRate / 2));
  Figures sum;
  // The phone beside the speakers: the echo as loud as the far end played, or 6 dB down.
  const Room rooms[] = {{"0.2 s/20 ms", 0.2, 0.02, 1.0f, 31},
                        {"0.4 s/60 ms", 0.4, 0.06, 0.5f, 32},
                        {"0.6 s/120 ms", 0.6, 0.12, 1.0f, 33}};
  for (const Room& r : rooms) {
    const Figures f = measure(held, held_out_room(r.rt60, r.seed), r.lag_s, r.gain, 10 * kRate);
    row(std::string("held-out ") + r.name, f);
    EXPECT_GE(f.erle, 20.0) << r.name;
    EXPECT_GE(f.first, 17.0) << r.name;
    // A near talker is not taken for residual echo: the bins where the error far
    // exceeds the echo estimate let the suppressor give way.
    EXPECT_GE(f.double_talk, -5.0) << r.name;
    EXPECT_GE(f.late, -2.5) << r.name;
    RecordProperty(fmt::format("held_out_late_rt{}_db", static_cast<int>(r.rt60 * 10)),
                   std::to_string(f.late));
    sum.erle += f.erle / 3;
    sum.first += f.first / 3;
    sum.double_talk += f.double_talk / 3;
    sum.late += f.late / 3;
    sum.double_first += f.double_first / 3;
  }
  row("held-out mean", sum);
}

// The stage computes the embedded model's graph in one fused pass; the same blob
// run operator by operator must give the same signal, so every part of the graph
// takes part: double talk with a room tail (both filters, the restart, the
// suppressor), and a call that learned its room, then the path moves and later a
// near talker starts (the held echo peak, its arming and disarming).
TEST(EchoQualityFused, MatchesTheEmbeddedGraphRunOperatorByOperator) {
  const Speech s = load_speech();
  auto double_talk = echo_of(s.far, room_response(0.3, 5), 7'200, 0.5f);
  for (std::size_t i = 0; i < double_talk.size(); ++i) {
    double_talk[i] += i > kRate ? s.near[i] : 0.0f;
  }
  auto moved = echo_of(s.far, room_response(0.3, 5), 2'400, 0.5f);
  const auto after = echo_of(s.far, room_response(0.5, 9), 9'600, 0.6f);
  for (std::size_t i = 3 * kRate / 2; i < moved.size(); ++i) {
    moved[i] = after[i] + (i > 5 * kRate / 2 ? s.near[i] : 0.0f);
  }
  struct Case {
    const char* name;
    const std::vector<float>* mic;
  };
  for (const Case& c : {Case{"double_talk", &double_talk}, Case{"moved_then_near", &moved}}) {
    auto graph = sonvex_infer::models::ModelSource::from_blob(
        sonvex_infer::models::embedded_blob(EchoCanceller::default_source().name()));
    ASSERT_TRUE(graph.has_value());
    const auto fused = cancel(*c.mic, s.far);
    const auto reference = cancel(*c.mic, s.far, std::move(*graph));
    double diff = 1e-20, level = 1e-20;
    for (std::size_t i = 0; i < fused.size(); ++i) {
      diff += (double(fused[i]) - reference[i]) * (double(fused[i]) - reference[i]);
      level += double(reference[i]) * reference[i];
    }
    EXPECT_GE(10.0 * std::log10(level / diff), 60.0)
        << c.name << ": difference to the graph, dB below it";
  }
}

// A stage reset between calls starts the next one as a new stage would: nothing
// the last call learned (the taps, the held peak, its arming) carries over.
TEST(EchoQualityFused, AResetStageCancelsLikeANewOne) {
  const Speech s = load_speech();
  auto mic = echo_of(s.far, room_response(0.3, 5), 2'400, 0.5f);
  const auto after = echo_of(s.far, room_response(0.5, 9), 9'600, 0.6f);
  for (std::size_t i = 3 * kRate / 2; i < mic.size(); ++i) mic[i] = after[i];
  EchoCanceller echo(4'096, EchoCanceller::default_source());
  std::vector<float> first, second;
  for (auto* out : {&first, &second}) {
    FarEndQueue queue;
    out->assign(mic.begin(), mic.end());
    for (std::size_t at = 0; at + 960 <= out->size(); at += 960) {
      queue.push(std::span(s.far).subspan(at, 960));
      ASSERT_EQ(echo.process(std::span(*out).subspan(at, 960), 1, queue), std::nullopt);
    }
    echo.reset();
  }
  const auto differs = std::mismatch(first.begin(), first.end(), second.begin()).first;
  EXPECT_EQ(differs - first.begin(), std::ssize(first)) << "the first sample that differs";
}

}  // namespace
}  // namespace sonvex_audio::dsp
