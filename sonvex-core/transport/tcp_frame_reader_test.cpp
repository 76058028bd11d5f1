/*
 * Drives the frame reader over a real loopback connection, with the test playing the phone at the
 * other end. One suite sends the same kind of audio frames in different chunkings and sizes and
 * checks that each comes out whole and in order. The other leaves a read waiting for bytes and
 * cancels it. Bytes or the cancellation come from a second thread while the test thread runs the
 * reading coroutine.
 */
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <thread>
#include <vector>

#include "sonvex-core/runtime/race.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/transport/detail/tcp_connection.hpp"
#include "sonvex-core/transport/loopback_phone_testing.hpp"

namespace sonvex_core::transport::tcp {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPhone;
using Read = std::expected<FrameReader::Frame, runtime::TimedOut>;

// The reader on its own, on the server's end of a loopback connection.
class FrameReaderTest : public runtime::testing::RuntimeTest {
 protected:
  // Declaration order matters: the acceptor must be listening before the phone connects, and
  // accept() needs that connection. Port 0 lets the system pick a free port, which the phone then
  // asks for.
  asio::ip::tcp::acceptor acceptor_{rt_.context(), {asio::ip::make_address("127.0.0.1"), 0}};
  LoopbackPhone phone_{acceptor_.local_endpoint().port()};
  std::shared_ptr<asio::ip::tcp::socket> socket_ =
      std::make_shared<asio::ip::tcp::socket>(acceptor_.accept());
};

asio::awaitable<std::vector<Read>> read_frames(std::shared_ptr<asio::ip::tcp::socket> socket,
                                               std::size_t count) {
  // One reader serves all the frames, since it may already hold the next frame's first bytes in
  // its buffer.
  FrameReader reader(socket, co_await asio::this_coro::executor, 10s);
  std::vector<Read> got;
  while (got.size() < count) got.push_back(co_await reader.next());
  co_return got;
}

struct Delivery {
  const char* name;
  std::vector<std::size_t> payload_bytes;  // one frame each
  bool byte_by_byte;                       // else in one write
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages.
void PrintTo(const Delivery& c, std::ostream* os) { *os << c.name; }

// The read-ahead buffer holds 16384 bytes, so 40000 and 60000 are read straight into their
// payload, while the 100 between them goes through the buffer again.
const Delivery kDeliveries[] = {
    {"BackToBack", {100, 3840, 1}, false},
    {"OneByteAtATime", {100, 20}, true},
    {"LargerThanTheReadAhead", {40000, 100, 60000}, false},
};

class FrameReaderReads : public FrameReaderTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(FrameReaderReads, EveryFrameWholeHoweverTheBytesArrive) {
  const auto& sizes = GetParam().payload_bytes;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto frame = testing::control_frame_bytes(testing::audio_frame(std::int32_t(i), 1, sizes[i]));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  std::thread phone([&] {
    if (!GetParam().byte_by_byte) {
      EXPECT_TRUE(phone_.send_bytes(bytes));
      return;
    }
    for (auto byte : bytes) ASSERT_TRUE(phone_.send_bytes(std::span(&byte, 1)));
  });
  auto got = run(read_frames(socket_, sizes.size()));
  // Joined before the assertions below: a failed ASSERT returns at once, and destroying a joinable
  // thread terminates the program.
  phone.join();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    // The outer expected tells a timeout, the inner one a read or decode error.
    ASSERT_TRUE(got[i]) << "timed out";
    ASSERT_TRUE(*got[i]) << got[i]->error().message;
    const auto& packet = *(*got[i])->audio_packet;
    EXPECT_EQ(packet.sequence_number, std::int32_t(i));
    EXPECT_EQ(packet.audio_packet->buffer.size(), sizes[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(All, FrameReaderReads, ::testing::ValuesIn(kDeliveries),
                         [](const auto& i) { return std::string(i.param.name); });

// Reads frames until cancelled, with a deadline that only a hang would reach; opens the
// gate once the first frame is in.
asio::awaitable<void> read_until_cancelled(std::shared_ptr<asio::ip::tcp::socket> socket,
                                           std::shared_ptr<runtime::testing::Gate> first_in) {
  FrameReader reader(socket, co_await asio::this_coro::executor, 2 * runtime::testing::kHangLimit);
  for (;;) {
    auto frame = co_await reader.next();
    if (frame && *frame) first_in->open();
  }
}

TEST_F(FrameReaderTest, ACancellationEndsTheReadInProgress) {
  auto first_in = std::make_shared<runtime::testing::Gate>();
  runtime::CancellationToken token;
  // Only one frame is sent, so the second read finds nothing and can't finish by itself.
  ASSERT_TRUE(phone_.send_frame(testing::audio_frame(0, 1)));
  std::thread canceller([&] {
    first_in->wait();
    token.cancel();
  });
  // The race waits for the read it cancelled: a read that missed the cancellation hangs it.
  EXPECT_FALSE(run(runtime::unless_cancelled(token, read_until_cancelled(socket_, first_in))));
  canceller.join();
}

}  // namespace
}  // namespace sonvex_core::transport::tcp
