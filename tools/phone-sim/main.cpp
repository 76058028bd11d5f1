// phone-sim: speaks to a Sonvex server the way the companion phone application
// does, so the server can be tried and tested without a phone.
//
//   phone-sim --port 8554 --tone 440 --duration 2               # Opus over TCP frames
//   phone-sim --transport udp --codec pcm16 --frame-ms 10 --wav voice.wav
//   phone-sim --fec --drop-every 7 --mute 1.0:on --mute 1.5:off
//
// It connects over TCP, sends the greeting and a ConnectMessage, streams a tone
// or a WAV file as Opus or PCM16 packets of 10 or 20 ms (over TCP frames or UDP
// datagrams, optionally with an XOR parity packet after every 12), answers the
// PC's pings and prints every message the PC sends.
//
// Packets go out on a real-time schedule, which --clock-ppm makes run fast or slow
// like a phone's own clock; the schedule's start is printed in CLOCK_MONOTONIC
// nanoseconds, and --click-every puts clicks into the signal, so that a recording
// of the PC's output can be lined up with what was sent (tests/bench/drift_run.sh).
// On a busy machine phone-sim itself may fall behind its schedule: it prints its
// largest lateness ("late: max N ms") and can list every packet sent more than 2 ms
// late (--late-report FILE, lines "PACKET_INDEX LATE_MS"), so that a test can tell a
// gap it caused from one of the server.
//
// Exit codes: 0 streamed to the end, 1 connection or set-up failure, 2 usage,
// 3 the PC closed the connection first.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <opus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-protocol/codec.hpp"
#include "sonvex-protocol/framing.hpp"
#include "sonvex-protocol/handshake.hpp"
#include "tools/phone-sim/echo_input.hpp"
#include "tools/phone-sim/wav.hpp"

namespace {

using sonvex_protocol::Bytes;
using sonvex_protocol::MessageWrapper;
using Clock = std::chrono::steady_clock;

// The parity code counts packets against this group length and also derives the group's first
// sequence number from it.
constexpr std::size_t kFecGroup = sonvex_protocol::kFecGroupSize;
using sonvex_protocol::kMaxFecBytes;  // what the PC accepts as parity
using sonvex_protocol::kMaxFramePayload;

// The initial values here are also the defaults the help text shows, through capture_default_str.
// The two std::optional fields keep "not given" apart from a given value, since run derives their
// defaults: the duration from the signal, the session id at random.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8554;
  std::string transport = "tcp";
  std::string codec = "opus";
  int frame_ms = 20;
  int sample_rate_hz = 48000;
  int channels = 1;
  int bitrate_bps = 32000;
  bool fec = false;
  double tone_hz = 440.0;
  double amplitude = 0.5;
  std::string wav;
  std::optional<double> duration_s;
  std::string platform = "android";
  std::optional<std::uint64_t> session_id;
  bool no_connect = false;
  bool no_pong = false;
  int drop_every = 0;
  std::vector<std::string> mutes;
  std::vector<std::string> plugin_message;  // target, topic, payload
  double linger_s = 0.5;
  int start_sequence = 0;
  std::string late_report;
  double clock_ppm = 0.0;
  double click_every_s = 0.0;
  std::string echo_source;
  double echo_rt60_s = 0.3;
  float echo_gain = 0.5f;
};

// A click: this many frames at kClickLevel, in place of the signal.
constexpr std::size_t kClickFrames = 48;
// Below full scale and above the default tone amplitude of 0.5, so a click stands out from the
// default tone.
constexpr float kClickLevel = 0.8f;

// Sends later than this against the schedule are listed in the late report.
constexpr double kLateReportMs = 2.0;

// Wall-clock time for packet timestamps, which may jump when the system clock is set; the send
// schedule uses the steady clock instead. A system clock set before 1970 yields 0, not a negative
// number.
std::int64_t unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

// TCP frames and UDP datagrams share this layout and differ only in the magic. The header is built
// before the body, so encoded_len() has to match exactly what encode_append writes, or the
// receiver would cut the stream in the wrong place.
Bytes framed(const sonvex_protocol::Magic& magic, const MessageWrapper& message) {
  const auto header = sonvex_protocol::framing_header(magic, std::uint32_t(message.encoded_len()));
  Bytes out(header.begin(), header.end());
  message.encode_append(out);
  return out;
}

// The TCP control connection; sends may come from the streaming loop and the
// reader thread at once, so whole frames are written under one mutex.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] int fd() const { return fd_; }

  // The mutex is held until the whole buffer is out, because send may take only part of it and
  // another thread's frame must not land in the middle. MSG_NOSIGNAL turns a write to a closed
  // connection into an error return; otherwise SIGPIPE would end the process. After false, part of
  // the buffer may already have been sent.
  bool send_bytes(const Bytes& bytes) {
    std::lock_guard lock(write_mutex_);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      sent += std::size_t(n);
    }
    return true;
  }
  bool send_frame(const MessageWrapper& message) {
    return send_bytes(framed(sonvex_protocol::kFrameMagic, message));
  }

  // Loops because TCP may deliver fewer bytes than asked for. End of stream (recv returning 0)
  // counts as failure, even halfway through. There is no lock: run reads the greeting reply before
  // it starts the reader thread, so two threads never read at once.
  bool recv_exact(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        return false;
      }
      got += std::size_t(r);
    }
    return true;
  }

 private:
  int fd_;
  std::mutex write_mutex_;
};

// Tries each resolved address, IPv4 or IPv6, until one connects, and returns a descriptor the
// caller must close, or -1. With SOCK_DGRAM, connect only fixes the peer address and sends
// nothing, so success does not show that anyone is listening.
int connect_to(const std::string& host, std::uint16_t port, int type) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Forget the closed descriptor, so that -1 is returned when this was the last address.
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// Where the samples come from: a sine, or a WAV file played once.
class Source {
 public:
  // A WAV file's own rate and channel count override the --rate and --channels options. The body
  // tests wav_ and not the parameter, which has been moved from by then.
  Source(const Options& o, std::optional<phone_sim::WavAudio> wav)
      : tone_hz_(o.tone_hz), amplitude_(o.amplitude), wav_(std::move(wav)) {
    rate_ = wav_ ? wav_->sample_rate_hz : o.sample_rate_hz;
    channels_ = wav_ ? wav_->channels : o.channels;
    click_period_ = std::size_t(std::llround(o.click_every_s * rate_));
  }
  [[nodiscard]] int rate() const { return rate_; }
  [[nodiscard]] int channels() const { return channels_; }
  // samples holds all channels interleaved, so 96000 stereo samples at 48000 Hz are 96000 / 2 /
  // 48000 = 1 second.
  [[nodiscard]] double wav_seconds() const {
    return wav_ ? double(wav_->samples.size()) / channels_ / rate_ : 0.0;
  }

  // The next frames * channels interleaved samples; silence past a file's end.
  void next(std::vector<float>& out, std::size_t frames) {
    out.assign(frames * channels_, 0.0f);
    // position_ counts frames since the start of the stream and is kept between calls, so the sine
    // runs on without a phase jump from one packet to the next.
    for (std::size_t f = 0; f < frames; ++f, ++position_) {
      for (int c = 0; c < channels_; ++c) {
        float v = 0.0f;
        if (wav_) {
          const std::size_t i = position_ * channels_ + c;
          if (i < wav_->samples.size()) v = wav_->samples[i];
        } else {
          v = float(amplitude_ *
                    std::sin(2.0 * std::numbers::pi * tone_hz_ * double(position_) / rate_));
        }
        // With --click-every 0.5 at 48000 Hz the period is 24000 frames, so frames 0 to 47, 24000
        // to 24047 and so on are clicks, on every channel. Clicks go on after a WAV file has run
        // out.
        if (click_period_ > 0 && position_ % click_period_ < kClickFrames) v = kClickLevel;
        out[f * channels_ + c] = v;
      }
    }
  }

 private:
  double tone_hz_;
  double amplitude_;
  std::optional<phone_sim::WavAudio> wav_;
  int rate_ = 48000;
  int channels_ = 1;
  std::size_t position_ = 0;
  std::size_t click_period_ = 0;  // frames from one click to the next; 0 for none
};

// Turns float samples into Opus or 16-bit PCM bytes. The constructor does not throw when Opus
// refuses its settings: it leaves a message in error(), which must be checked before encode, as
// there is no encoder to use then. Opus keeps state between calls, so packets have to be encoded
// in stream order.
class Encoder {
 public:
  Encoder(bool opus, int rate, int channels, int bitrate) : opus_(opus), channels_(channels) {
    if (!opus_) return;
    int err = OPUS_OK;
    enc_ = opus_encoder_create(rate, channels, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK) {
      enc_ = nullptr;
      error_ = fmt::format("opus encoder: {}", opus_strerror(err));
      return;
    }
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(bitrate));
  }
  ~Encoder() {
    if (enc_) opus_encoder_destroy(enc_);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }

  Bytes encode(const std::vector<float>& samples) {
    if (opus_) {
      // Room for the largest packet the encoder may write; the buffer is then cut to the size it
      // reports. An Opus error, which is negative, gives an empty result.
      Bytes out(4000);
      // Opus counts samples per channel: 1920 interleaved stereo samples are 960 frames.
      const int frames = int(samples.size()) / channels_;
      const int n = opus_encode_float(enc_, samples.data(), frames, out.data(), int(out.size()));
      out.resize(n > 0 ? std::size_t(n) : 0);
      return out;
    }
    Bytes out;
    out.reserve(samples.size() * 2);
    for (float v : samples) {
      // Clamped before scaling, since 1.2 would become about 39320 and not fit 16 bits. 0.5 gives
      // 16383.5, rounded to 16384 (0x4000), and goes out low byte first as 00 40.
      const auto s = std::int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
      out.push_back(std::uint8_t(std::uint16_t(s) & 0xFF));
      out.push_back(std::uint8_t(std::uint16_t(s) >> 8));
    }
    return out;
  }

 private:
  bool opus_;
  int channels_;
  OpusEncoder* enc_ = nullptr;
  std::string error_;
};

std::mutex print_mutex;
// The reader thread and the streaming loop both print, so the lock keeps their lines whole. The
// flush makes each line visible at once even when stdout is a pipe or a file.
template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  std::lock_guard lock(print_mutex);
  fmt::print("{}\n", fmt::format(f, std::forward<Args>(args)...));
  std::fflush(stdout);
}

// Prints what the PC sends and answers its pings. Ends at end of stream.
void read_loop(Connection& conn, bool answer_pings, std::atomic<bool>& closed) {
  for (;;) {
    std::uint8_t head[8];
    if (!conn.recv_exact(head, 8)) break;
    // Without the magic there is no telling where the next frame starts, so the loop gives up
    // instead of searching for it.
    if (!std::equal(sonvex_protocol::kFrameMagic.begin(), sonvex_protocol::kFrameMagic.end(),
                    head)) {
      say("pc: bad frame magic");
      break;
    }
    // The length is big-endian: bytes 00 00 01 2C mean 256 + 44 = 300 bytes of payload.
    const std::uint32_t length = std::uint32_t(head[4]) << 24 | std::uint32_t(head[5]) << 16 |
                                 std::uint32_t(head[6]) << 8 | head[7];
    // Checked before the buffer is allocated, as a corrupt length could ask for almost 4 GiB.
    if (length > kMaxFramePayload) {
      say("pc: frame of {} bytes exceeds the limit", length);
      break;
    }
    Bytes payload(length);
    if (length > 0 && !conn.recv_exact(payload.data(), length)) break;
    auto message = MessageWrapper::decode(payload);
    // The whole payload has been read by now, so the next header is still in step and the loop can
    // carry on after a message it cannot decode.
    if (!message) {
      say("pc: undecodable frame: {}", sonvex_protocol::to_string(message.error()));
      continue;
    }
    // The tests are independent, not an else chain, so a message with several fields set has each
    // of them handled.
    if (message->ping) {
      say("pc: ping timestamp={}", message->ping->timestamp);
      if (answer_pings) {
        MessageWrapper pong;
        // The pong returns the ping's own timestamp unchanged, not this machine's time.
        pong.pong.emplace().timestamp = message->ping->timestamp;
        conn.send_frame(pong);
      }
    }
    if (message->pong) say("pc: pong timestamp={}", message->pong->timestamp);
    if (message->stats) {
      const auto& s = *message->stats;
      say("pc: stats rtt_ms={} jitter_ms={:.2f} packet_loss={:.4f} latency_ms={}", s.rtt_ms,
          s.jitter_ms, s.packet_loss, s.latency_ms);
    }
    if (message->mute) {
      // is_muted is optional inside the message, so a mute message without a value prints "unset"
      // and is not taken for false.
      say("pc: mute is_muted={}",
          message->mute->is_muted ? (*message->mute->is_muted ? "true" : "false") : "unset");
    }
    if (message->plugin_message) {
      const auto& p = *message->plugin_message;
      say("pc: plugin_message source={} target={} topic={} payload={} bytes: {}", p.source,
          p.target, p.topic, p.payload.size(), std::string(p.payload.begin(), p.payload.end()));
    }
    if (message->audio_packet || message->connect) say("pc: unexpected audio or connect field");
  }
  // Set however the loop ended, a bad frame included. It stops the streaming loop in run, which
  // then exits with 3.
  closed = true;
  say("pc closed the connection");
}

// A mute state to send once at_s seconds have passed since the start of the schedule.
struct MuteAt {
  double at_s = 0.0;
  bool muted = false;
};

// "1.5:on" gives {1.5, true}. std::stod throws when it finds no number or one out of range; the
// catch turns both into an empty result, which run reports as a usage error.
std::optional<MuteAt> parse_mute(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string state = text.substr(colon + 1);
  if (state != "on" && state != "off") return std::nullopt;
  try {
    return MuteAt{std::stod(text.substr(0, colon)), state == "on"};
  } catch (...) {
    return std::nullopt;
  }
}

// Sets up what can fail on this machine first (WAV file, encoder, mutes, echo recording), so such
// errors show before any connection is made. Then it greets the PC, sends the first frame, starts
// the reader thread and streams against a fixed schedule. The result is the process's exit code.
int run(const Options& o) {
  std::optional<phone_sim::WavAudio> wav;
  if (!o.wav.empty()) {
    auto read = phone_sim::read_wav(o.wav);
    if (!read) {
      say("error: {}", read.error());
      return 1;
    }
    wav = std::move(*read);
  }
  Source source(o, std::move(wav));
  const bool opus = o.codec == "opus";
  Encoder encoder(opus, source.rate(), source.channels(), o.bitrate_bps);
  if (!encoder.error().empty()) {
    say("error: {} (Opus takes 8000, 12000, 16000, 24000 or 48000 Hz)", encoder.error());
    return 1;
  }
  std::vector<MuteAt> mutes;
  for (const auto& m : o.mutes) {
    auto parsed = parse_mute(m);
    if (!parsed) {
      say("error: --mute expects SECONDS:on or SECONDS:off, got '{}'", m);
      return 2;
    }
    mutes.push_back(*parsed);
  }
  // Sorted so that the streaming loop can walk the list once with a single index, whatever order
  // the options came in.
  std::sort(mutes.begin(), mutes.end(), [](auto& a, auto& b) { return a.at_s < b.at_s; });

  std::unique_ptr<phone_sim::EchoInput> echo;
  if (!o.echo_source.empty()) {
    // The echo is mono at 48000 Hz and is added sample by sample, so the signal must have the same
    // rate and channel count.
    if (source.rate() != phone_sim::EchoInput::kRateHz || source.channels() != 1) {
      say("error: --echo-source needs a 48000 Hz mono signal, got {} Hz, {} channels",
          source.rate(), source.channels());
      return 2;
    }
    // The seed is fixed, so each run with the same RT60 and gain hears the same room and results
    // can be compared.
    auto opened = phone_sim::EchoInput::open(
        o.echo_source, phone_sim::room_response(o.echo_rt60_s, o.echo_gain, 7));
    if (!opened) {
      say("error: {}", opened.error());
      return 1;
    }
    echo = std::move(*opened);
    say("echo: recording {} through a room of RT60 {} s, gain {}", o.echo_source, o.echo_rt60_s,
        o.echo_gain);
  }

  const double duration_s = o.duration_s.value_or(o.wav.empty() ? 2.0 : source.wav_seconds());
  // Setting the lowest bit keeps a random id from being 0.
  const std::uint64_t session_id = o.session_id.value_or(std::random_device{}() | 1u);
  // Multiplied before dividing, to keep the count exact where it can be: 44100 * 10 / 1000 = 441
  // frames, 48000 * 20 / 1000 = 960.
  const std::size_t frames_per_packet = std::size_t(source.rate()) * o.frame_ms / 1000;
  const bool udp = o.transport == "udp";

  const int fd = connect_to(o.host, o.port, SOCK_STREAM);
  if (fd < 0) {
    say("error: cannot connect to {}:{}: {}", o.host, o.port, std::strerror(errno));
    return 1;
  }
  // Owns fd from here on, so the early returns below close it.
  Connection conn(fd);
  // Turns off Nagle's algorithm, which could hold back small packets and send them in bunches,
  // spoiling the real-time spacing.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  say("connected to {}:{}", o.host, o.port);

  // The greeting is raw bytes without a frame header; framing starts only after the reply has been
  // checked.
  if (!conn.send_bytes(
          Bytes(sonvex_protocol::kGreeting.begin(), sonvex_protocol::kGreeting.end()))) {
    say("error: greeting not sent");
    return 1;
  }
  std::uint8_t reply[sonvex_protocol::kHandshakeSize];
  if (!conn.recv_exact(reply, sizeof reply) ||
      !std::equal(std::begin(reply), std::end(reply), sonvex_protocol::kGreetingReply.begin())) {
    say("error: no valid greeting reply");
    return 1;
  }
  say("handshake ok");

  // With --no-connect this stays empty but is still sent, so the PC gets a first frame that has no
  // ConnectMessage.
  MessageWrapper first;
  if (!o.no_connect) {
    auto& c = first.connect.emplace();
    c.session_id = session_id;
    c.platform = o.platform;
    c.transport = udp ? "udp" : "tcp";
  }
  if (!conn.send_frame(first)) {
    say("error: first frame not sent");
    return 1;
  }
  say("sent connect session_id={} platform={} transport={}", session_id, o.platform,
      udp ? "udp" : "tcp");

  if (o.plugin_message.size() == 3) {
    MessageWrapper m;
    auto& p = m.plugin_message.emplace();
    p.source = "phone";
    p.target = o.plugin_message[0];
    p.topic = o.plugin_message[1];
    p.payload.assign(o.plugin_message[2].begin(), o.plugin_message[2].end());
    if (conn.send_frame(m)) {
      say("sent plugin_message target={} topic={}", p.target, p.topic);
    } else {
      say("error: plugin_message not sent");
    }
  }

  std::atomic<bool> closed{false};
  // The thread uses conn and closed by reference, so it must be joined before they go out of
  // scope. Do not add a return between here and the join: destroying a std::thread that is still
  // joinable terminates the program.
  std::thread reader([&] { read_loop(conn, !o.no_pong, closed); });

  int udp_fd = -1;
  if (udp) {
    udp_fd = connect_to(o.host, std::uint16_t(o.port + 1), SOCK_DGRAM);
    // Not fatal here: send_audio returns false without a socket, so the loop ends at the first
    // packet that is not dropped on purpose.
    if (udp_fd < 0) say("error: cannot open UDP to port {}", o.port + 1);
  }
  // Only audio and parity take the UDP road; mutes, pongs and plugin messages stay on TCP in
  // either mode. Each datagram carries one whole message, so there is no loop for partial sends.
  auto send_audio = [&](const MessageWrapper& message) {
    if (!udp) return conn.send_frame(message);
    if (udp_fd < 0) return false;
    const Bytes d = framed(sonvex_protocol::kDatagramMagic, message);
    return ::send(udp_fd, d.data(), d.size(), 0) == ssize_t(d.size());
  };

  // 2 s of 20 ms packets make 100. The clock offset does not change this count, only how fast the
  // packets go out.
  const std::size_t packets = std::size_t(std::llround(duration_s * 1000.0 / o.frame_ms));
  std::vector<float> block;
  std::vector<Bytes> group;
  std::vector<std::uint32_t> group_lengths;
  std::int32_t sequence = o.start_sequence;
  std::size_t next_mute = 0, sent = 0, dropped = 0;
  bool fec_warned = false;
  // A phone clock running clock_ppm fast sends each packet that much sooner.
  const double packet_s = o.frame_ms / 1000.0 / (1.0 + o.clock_ppm * 1e-6);
  // Taken after the handshake and all set-up, so packet 0 is due at once and set-up time does not
  // count as lateness.
  const auto start = Clock::now();
  // The steady clock is CLOCK_MONOTONIC, so a recorder on this machine can line its
  // samples up with the schedule: packet i is due start + i × packet_s.
  say("schedule: start {} ns monotonic, packet {:.9f} s, clock {} ppm",
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count(),
      packet_s, o.clock_ppm);
  auto packet_template = [&] {
    sonvex_protocol::AudioPacketMessageOrdered p;
    auto& a = p.audio_packet.emplace();
    a.sample_rate = source.rate();
    a.channel_count = source.channels();
    a.codec = opus ? 1 : 0;
    a.audio_format = opus ? 0 : 2;
    p.session_id = session_id;
    p.timestamp = unix_ms();
    return p;
  };

  double max_late_ms = 0;
  std::vector<std::pair<std::size_t, double>> late_sends;
  for (std::size_t i = 0; i < packets && !closed; ++i) {
    // Each due time is worked out from start, not from the previous packet, so delays do not add
    // up: packet 50 of 20 ms is due at 1 s whatever happened before. After a stall the due times
    // lie in the past, sleep_until returns at once and packets go out back to back until the
    // schedule is caught up.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(packet_s * double(i)));
    std::this_thread::sleep_until(due);
    const double now_s = std::chrono::duration<double>(Clock::now() - start).count();
    // Sends every mute that has come due, in order, before this packet's audio. Mutes timed after
    // the last packet are never sent.
    while (next_mute < mutes.size() && mutes[next_mute].at_s <= now_s) {
      MessageWrapper m;
      m.mute.emplace().is_muted = mutes[next_mute].muted;
      conn.send_frame(m);
      say("sent mute is_muted={}", mutes[next_mute].muted);
      ++next_mute;
    }

    // A packet to be dropped is still generated and encoded, so the signal and the Opus state move
    // on just as they would when the network loses it.
    source.next(block, frames_per_packet);
    if (echo) echo->mix_into(block);
    MessageWrapper w;
    w.audio_packet = packet_template();
    w.audio_packet->sequence_number = sequence;
    w.audio_packet->fec_sequence_number = -1;
    w.audio_packet->audio_packet->buffer = encoder.encode(block);
    const Bytes payload = w.audio_packet->audio_packet->buffer;
    // With --drop-every 7 the packets at index 6, 13, 20 and so on are withheld. Their sequence
    // numbers are used up all the same, so the PC sees a gap.
    const bool drop = o.drop_every > 0 && (i + 1) % std::size_t(o.drop_every) == 0;
    if (drop) {
      ++dropped;
    } else if (!send_audio(w)) {
      say("error: audio send failed");
      break;
    } else {
      ++sent;
    }
    // Measured once the packet is out, so that a stall while encoding or sending counts.
    const double late_ms = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
    max_late_ms = std::max(max_late_ms, late_ms);
    // Records the packet's index from 0, which differs from its sequence number when
    // --start-sequence is set.
    if (late_ms > kLateReportMs) late_sends.emplace_back(i, late_ms);

    if (o.fec) {
      // Dropped packets join the group too, so that the parity covers them and the PC can rebuild
      // them. A group left incomplete at the end of the stream gets no parity.
      group.push_back(payload);
      group_lengths.push_back(std::uint32_t(payload.size()));
      if (group.size() == kFecGroup) {
        std::size_t longest = 0;
        for (const auto& g : group) longest = std::max(longest, g.size());
        if (longest > kMaxFecBytes) {
          if (!fec_warned) say("warning: packets over {} bytes carry no parity", kMaxFecBytes);
          fec_warned = true;
        } else {
          // Shorter payloads count as padded with zeros: 5A 01 and 0F give the parity 55 01.
          // XORing that with the 0F that arrived gives back 5A 01, and the list of lengths tells
          // where each payload ends.
          Bytes parity(longest, 0);
          for (const auto& g : group) {
            for (std::size_t k = 0; k < g.size(); ++k) parity[k] ^= g[k];
          }
          MessageWrapper f;
          f.audio_packet = packet_template();
          // The parity takes the sequence number of the next packet without using it up;
          // its group is named by fec_sequence_number.
          f.audio_packet->sequence_number = sequence + 1;
          // For sequence numbers 0 to 11, sequence is 11 here: the parity goes out as number 12
          // and names 12 - 12 = 0, the first packet of its group.
          f.audio_packet->fec_sequence_number = sequence + 1 - std::int32_t(kFecGroup);
          // Copied here before the next line moves parity away; swapping the two would leave this
          // buffer without its data.
          f.audio_packet->audio_packet->buffer = parity;
          f.audio_packet->fec_buffer = std::move(parity);
          f.audio_packet->fec_packet_lengths = group_lengths;
          send_audio(f);
        }
        group.clear();
        group_lengths.clear();
      }
    }
    ++sequence;
  }
  // Read before the shutdown below, because that also ends the reader and sets closed. A PC that
  // hangs up during the linger time therefore still gives exit code 0.
  const bool pc_closed = closed.load();
  say("streamed {} packets ({} dropped on purpose) of {} ms, {} over {}", sent, dropped, o.frame_ms,
      opus ? "opus" : "pcm16", udp ? "udp" : "tcp");
  say("late: max {:.1f} ms, {} packets more than {} ms late", max_late_ms, late_sends.size(),
      kLateReportMs);
  if (!o.late_report.empty()) {
    // Opened even when nothing was late, so a test finds an empty file and not a missing one. A
    // failed open or write is reported but leaves the exit code alone.
    std::ofstream report(o.late_report);
    for (const auto& [index, late_ms] : late_sends)
      report << fmt::format("{} {:.1f}\n", index, late_ms);
    if (!report) say("error: cannot write {}", o.late_report);
  }

  // The reader goes on printing messages and answering pings meanwhile; polling closed ends the
  // wait early if the PC hangs up.
  if (!pc_closed && o.linger_s > 0) {
    const auto until = Clock::now() + std::chrono::duration<double>(o.linger_s);
    while (!closed && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::shutdown(conn.fd(), SHUT_RDWR);
  // The shutdown above wakes the reader from a blocking recv; without it this join could wait for
  // as long as the PC keeps the connection open. The descriptor itself is closed later, by conn's
  // destructor.
  reader.join();
  if (udp_fd >= 0) ::close(udp_fd);
  return pc_closed ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"phone-sim: stream audio to a Sonvex server like the companion phone app"};
  app.add_option("--host", o.host, "server address")->capture_default_str();
  app.add_option("--port", o.port, "TCP port; UDP audio goes to port + 1")->capture_default_str();
  app.add_option("--transport", o.transport, "audio road")
      ->check(CLI::IsMember({"tcp", "udp"}))
      ->capture_default_str();
  app.add_option("--codec", o.codec, "audio encoding")
      ->check(CLI::IsMember({"opus", "pcm16"}))
      ->capture_default_str();
  app.add_option("--frame-ms", o.frame_ms, "packet length")
      ->check(CLI::IsMember({10, 20}))
      ->capture_default_str();
  app.add_option("--rate", o.sample_rate_hz, "tone sample rate")
      ->check(CLI::Range(8000, 192000))
      ->capture_default_str();
  app.add_option("--channels", o.channels, "tone channels")
      ->check(CLI::Range(1, 2))
      ->capture_default_str();
  app.add_option("--bitrate", o.bitrate_bps, "Opus bitrate")->capture_default_str();
  app.add_flag("--fec", o.fec, "send an XOR parity packet after every 12 packets");
  app.add_option("--tone", o.tone_hz, "tone frequency in Hz")->capture_default_str();
  app.add_option("--amplitude", o.amplitude, "tone amplitude")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--wav", o.wav, "stream this WAV file instead of a tone")
      ->check(CLI::ExistingFile);
  // No default is captured, as it depends on whether a file is given.
  app.add_option("--duration", o.duration_s, "seconds to stream (tone: 2, file: its length)");
  app.add_option("--platform", o.platform, "platform named in ConnectMessage")
      ->capture_default_str();
  app.add_option("--session-id", o.session_id, "stream id (random by default)");
  app.add_flag("--no-connect", o.no_connect, "first frame without ConnectMessage");
  app.add_flag("--no-pong", o.no_pong, "do not answer the PC's pings");
  app.add_option("--drop-every", o.drop_every, "skip every Nth audio packet (simulated loss)");
  app.add_option("--plugin-message", o.plugin_message,
                 "after connecting, send a plugin message: TARGET TOPIC PAYLOAD")
      ->expected(3);
  // Only collected as text here; run parses the entries and rejects malformed ones.
  app.add_option("--mute", o.mutes, "send a mute state at a time, e.g. 1.5:on or 2:off");
  app.add_option("--linger", o.linger_s, "seconds to stay connected after the audio")
      ->capture_default_str();
  app.add_option("--start-sequence", o.start_sequence, "first sequence number")
      ->capture_default_str();
  // The range keeps the divisor 1 + ppm * 1e-6 between 0.9 and 1.1, so the packet interval stays
  // positive.
  app.add_option("--clock-ppm", o.clock_ppm,
                 "run the send clock this many ppm fast (negative: slow)")
      ->check(CLI::Range(-100000.0, 100000.0))
      ->capture_default_str();
  app.add_option("--click-every", o.click_every_s,
                 "replace 1 ms of the signal by a click of 0.8 every this many seconds, the "
                 "first at the start")
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--late-report", o.late_report,
                 "write the packets sent late against the schedule to this file");
  app.add_option("--echo-source", o.echo_source,
                 "mix in what this PulseAudio source records (e.g. speakers.monitor), through a "
                 "room response, as a phone beside the speakers hears it");
  app.add_option("--echo-rt60", o.echo_rt60_s, "the room's reverberation time in seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.01, 2.0));
  app.add_option("--echo-gain", o.echo_gain, "the echo's level against the recorded source")
      ->capture_default_str();
  // Returns from main by itself for --help or a rejected argument, so run starts only after the
  // checks above have passed.
  CLI11_PARSE(app, argc, argv);
  return run(o);
}
