/*
 * Builds small WAV files in memory and checks the decoder against a table of them, then plays one
 * file through a real output handle on a fake device. The byte helpers feed fmt_chunk and riff,
 * which assemble the files for both tests. Expected samples are compared exactly, which works
 * because the chosen values, such as 0.5 and 0.9921875, have exact float forms.
 */
#include "sonvex-core/plugins/sound_player.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::plugins::sound_player {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Low byte first, as the decoder reads it; bits above the lower 16 are ignored.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}
// The cast keeps the two's complement bits, so -16384 is stored as 0xC000.
Bytes s16(std::initializer_list<std::int16_t> samples) {
  Bytes b;
  for (auto s : samples) put16(b, static_cast<std::uint16_t>(s));
  return b;
}

struct Chunk {
  std::string id;
  Bytes data;
  // A larger value than the data makes a chunk that claims to run past the end of the file.
  std::uint32_t declared = 0;  // 0: the data's own size
};
// The 16-byte body of a format chunk. The decoder takes channels at offset 2, rate at 4 and bits
// at 14; the byte rate and frame size between them are filled in to keep the layout, as for 16-bit
// stereo at 48000: 192000 and 4.
Chunk fmt_chunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes b;
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * (bits / 8));
  put16(b, static_cast<std::uint16_t>(channels * (bits / 8)));
  put16(b, bits);
  return {"fmt ", b};
}
// "RIFF", a size, "WAVE", then the chunks, each odd one padded.
Bytes riff(const std::vector<Chunk>& chunks) {
  // The size field stays zero because the decoder compares only the two ids around it.
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& c : chunks) {
    b.insert(b.end(), c.id.begin(), c.id.end());
    put32(b, c.declared != 0 ? c.declared : static_cast<std::uint32_t>(c.data.size()));
    b.insert(b.end(), c.data.begin(), c.data.end());
    // Padding follows the real length, not `declared`, and is not counted in the size field.
    if (c.data.size() % 2 == 1) b.push_back(0);
  }
  return b;
}

// One decoder input with either the samples or the error text it must give. A successful decode
// has at least one sample, so an empty list can stand for failure.
struct WavCase {
  const char* name;
  Bytes file;
  std::vector<float> samples;  // empty: the error below
  const char* error = "";
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of the
// struct's raw bytes.
void PrintTo(const WavCase& c, std::ostream* os) { *os << c.name; }

Bytes float_sample(float v) {
  Bytes b;
  put32(b, std::bit_cast<std::uint32_t>(v));
  return b;
}

// Opposite stereo samples cancel: (0.5 - 0.5) / 2 = 0. In the padded case the 3-byte LIST chunk is
// followed by one zero, and without the skip the scan would miss "data". Of two format chunks the
// second decides, so one 16-bit sample is a whole mono frame. Three bytes are less than a 4-byte
// stereo frame, hence "empty wav data", while a chunk declaring 100 bytes but holding 2 ends the
// scan and counts as missing.
const WavCase kWavCases[] = {
    {"stereo 16-bit opposite",
     riff({fmt_chunk(1, 2, 48000, 16), {"data", s16({16384, -16384})}}),
     {0.0f}},
    {"stereo 16-bit equal",
     riff({fmt_chunk(1, 2, 48000, 16), {"data", s16({16384, 16384})}}),
     {0.5f}},
    {"8-bit", riff({fmt_chunk(1, 1, 8000, 8), {"data", {255, 128}}}), {0.9921875f, 0.0f}},
    {"32-bit integer tag read as float",
     riff({fmt_chunk(1, 1, 48000, 32), {"data", float_sample(0.25f)}}),
     {0.25f}},
    {"44.1 kHz unchanged",
     riff({fmt_chunk(1, 1, 44100, 16), {"data", s16({8192, -8192, 0})}}),
     {0.25f, -0.25f, 0.0f}},
    {"chunks between, odd chunk padded",
     riff({fmt_chunk(1, 1, 48000, 16), {"LIST", {1, 2, 3}}, {"data", s16({-32768})}}),
     {-1.0f}},
    {"later fmt wins",
     riff({fmt_chunk(1, 2, 48000, 16), fmt_chunk(1, 1, 48000, 16), {"data", s16({16384})}}),
     {0.5f}},
    {"24-bit",
     riff({fmt_chunk(1, 1, 48000, 24), {"data", {0, 0, 64}}}),
     {},
     "plugin runtime error: wav parse: unsupported bits_per_sample 24"},
    {"data past the end",
     riff({fmt_chunk(1, 1, 48000, 16), {"data", s16({1}), 100}}),
     {},
     "plugin runtime error: wav parse: missing fmt or data chunk"},
    {"no fmt",
     riff({{"data", s16({1})}}),
     {},
     "plugin runtime error: wav parse: missing fmt or data chunk"},
    {"zero rate",
     riff({fmt_chunk(1, 1, 0, 16), {"data", s16({1})}}),
     {},
     "plugin runtime error: wav parse: missing fmt or data chunk"},
    {"less than a frame",
     riff({fmt_chunk(1, 2, 48000, 16), {"data", {1, 2, 3}}}),
     {},
     "plugin runtime error: empty wav data"},
    {"not RIFF",
     {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
     {},
     "plugin runtime error: wav parse: not a RIFF/WAVE file"},
    {"too short",
     {'R', 'I', 'F', 'F'},
     {},
     "plugin runtime error: wav parse: not a RIFF/WAVE file"},
};

class DecodeWav : public ::testing::TestWithParam<WavCase> {};

TEST_P(DecodeWav, FollowsTheContainer) {
  const auto& c = GetParam();
  auto got = decode_wav(c.file);
  if (c.samples.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.error);
  } else {
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.samples);
  }
}
INSTANTIATE_TEST_SUITE_P(Files, DecodeWav, ::testing::ValuesIn(kWavCases));

// The output thread on the scripted device mixes the queued sound into the phone's
// audio it plays (here silence).
TEST(PlayWav, QueuesTheSoundOrRefusesWhatIsNoFile) {
  using sonvex_audio::engine::FakeBackend;
  auto fake = std::make_shared<FakeBackend>();
  // The same rate and channel count as the audio sent below.
  fake->set_devices(
      {{"mic", "Sonvex Virtual Microphone", {48000, 2, sonvex_audio::engine::SampleFormat::F32}}});
  auto output = voice::OutputHandle::create(std::make_shared<std::atomic<bool>>(false),
                                            voice::OutputOptions{fake, nullptr, 1h});
  ASSERT_TRUE(voice::prepare_output_device(*output, "auto", 300));

  sonvex_core::testing::ScopedConfigDir dir;
  const auto file = dir.root() / "beep.wav";
  const auto bytes = riff({fmt_chunk(1, 1, 48000, 16), {"data", s16({16384, 16384, 16384})}});
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));

  // A character device that never ends: without the file type check the read would not return.
  EXPECT_EQ(play_wav(*output, "/dev/zero").error().display(),
            "plugin runtime error: wav parse: not a regular file");
  EXPECT_EQ(play_wav(*output, (dir.root() / "none.wav").string()).error().display(),
            "plugin runtime error: wav parse: No such file or directory");
  // Success means only that the sound is queued, so the loop below has to poll for it.
  ASSERT_TRUE(play_wav(*output, file.string()));

  auto stream = fake->last_stream();
  bool heard = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // 960 floats are 480 stereo frames, the count given to pump.
  const std::vector<float> silence(960, 0.0f);
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(output->send_samples(silence, 2));
    const auto played = stream->pump(480);
    // 16384 / 32768 at volume 1.0 is exactly 0.5, and adding silence leaves it so; no other source
    // here yields that value.
    heard = std::ranges::any_of(played, [](float s) { return s == 0.5f; });
    if (!heard) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(heard);
  output->stop();
}

}  // namespace
}  // namespace sonvex_core::plugins::sound_player
