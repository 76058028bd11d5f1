// The framing of both roads: the input as a TCP byte stream of "Sonv" frames, read the
// way the connection reads them (header, bounded payload, decode) until the first
// refusal, and as one UDP datagram. A frame that decodes is written back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-core/transport/datagram.hpp"
#include "sonvex-core/transport/frame.hpp"
#include "sonvex-protocol/codec.hpp"

namespace {

namespace transport = sonvex_core::transport;

void read_stream(std::span<const std::uint8_t> stream) {
  while (stream.size() >= transport::kFrameHeaderSize) {
    transport::FrameHeader header{};
    std::copy_n(stream.begin(), header.size(), header.begin());
    stream = stream.subspan(header.size());
    auto length = transport::check_frame_header(header);
    if (!length) return;
    SONVEX_FUZZ_CHECK(*length <= transport::kMaxFramePayload);
    if (*length > stream.size()) return;  // the connection would wait for the rest
    auto payload = stream.first(*length);
    stream = stream.subspan(*length);
    auto message = transport::decode_frame_payload(payload);
    if (!message) {
      SONVEX_FUZZ_CHECK(message.error().kind == transport::IoErrorKind::InvalidData);
      return;
    }
    auto frame = transport::encode_frame(*message);
    SONVEX_FUZZ_CHECK(frame.has_value());
    auto reread =
        transport::decode_frame_payload(std::span(*frame).subspan(transport::kFrameHeaderSize));
    SONVEX_FUZZ_CHECK(reread.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  read_stream(input);
  if (auto payload = transport::udp::parse_datagram(input)) {
    SONVEX_FUZZ_CHECK(payload->size() <= transport::udp::kMaxDatagramPayload);
    SONVEX_FUZZ_CHECK(payload->data() >= data && payload->data() + payload->size() <= data + size);
    (void)sonvex_protocol::MessageWrapper::decode(*payload);
  }
  return 0;
}
