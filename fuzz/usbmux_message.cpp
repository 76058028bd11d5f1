// The usbmux daemon's replies: a 16-byte header, then (when the header's length is
// accepted) an XML property list body read as a device list and as a Connect reply.
// The body is the rest of the input, as long as the header says or shorter.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-core/platform/usbmux/message.hpp"

namespace usbmux = sonvex_core::platform::usbmux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  if (input.size() >= usbmux::kHeaderBytes) {
    const auto header = usbmux::decode_header(input.first<usbmux::kHeaderBytes>());
    SONVEX_FUZZ_CHECK(usbmux::decode_header(usbmux::encode_header(header)) == header);
    if (auto length = usbmux::reply_body_length(header)) {
      SONVEX_FUZZ_CHECK(*length + usbmux::kHeaderBytes <= usbmux::kMaxReplyLength);
      auto body = input.subspan(usbmux::kHeaderBytes);
      if (body.size() > *length) body = body.first(*length);
      (void)usbmux::decode_device_list(body);
      (void)usbmux::decode_connect_reply(body);
    }
  }
  // The whole input as a body as well: the property list reader gets every byte.
  if (auto devices = usbmux::decode_device_list(input)) {
    SONVEX_FUZZ_CHECK(devices->size() <= size);
  } else {
    SONVEX_FUZZ_CHECK(!devices.error().message.empty());
  }
  (void)usbmux::decode_connect_reply(input);
  return 0;
}
