// The phone's wire records: any payload decodes to a record or an error; a record
// encodes to exactly encoded_len() bytes, and that encoding decodes and encodes again
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-protocol/codec.hpp"
#include "sonvex-protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sonvex_protocol::MessageWrapper;
  auto decoded = MessageWrapper::decode(std::span(data, size));
  if (!decoded) {
    SONVEX_FUZZ_CHECK(!sonvex_protocol::to_string(decoded.error()).empty());
    return 0;
  }
  const auto first = decoded->encode_to_vec();
  SONVEX_FUZZ_CHECK(first.size() == decoded->encoded_len());
  auto again = MessageWrapper::decode(first);
  SONVEX_FUZZ_CHECK(again.has_value());
  SONVEX_FUZZ_CHECK(again->encode_to_vec() == first);
  return 0;
}
