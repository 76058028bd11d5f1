// What a browser sends the web listener, read as the routes and sessions read it: an
// HTTP request under the routes' body limit, and when it is a WebSocket upgrade the
// frames after it, message by message as the session bounds them. The input is the
// request's length (two bytes), the request, then the frames. No message read is ever
// longer than the audio limit and one byte.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-core/transport/web_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using sonvex_core::transport::web::kMaxAudioMessage;
using sonvex_core::transport::web::kRequestBodyLimit;

// The frames after the upgrade; the session stops at the first error.
void read_messages(const http::request<http::string_body>& req,
                   std::span<const std::uint8_t> frames, asio::io_context& io) {
  beast::test::stream local(io), remote(io);
  local.connect(remote);
  local.append(std::string_view(reinterpret_cast<const char*>(frames.data()), frames.size()));
  local.close_remote();  // after the frames, the end of the stream; answers still go out
  websocket::stream<beast::test::stream&> ws(local);
  ws.read_message_max(kMaxAudioMessage + 1);
  boost::system::error_code ec;
  ws.accept(req, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  for (int message = 0; message < 256 && !ec; ++message) {
    buffer.clear();
    for (;;) {
      const auto room = kMaxAudioMessage + 1 - buffer.size();
      (void)ws.read_some(buffer, room, ec);
      if (ec || ws.is_message_done() || buffer.size() > kMaxAudioMessage) break;
    }
    SONVEX_FUZZ_CHECK(buffer.size() <= kMaxAudioMessage + 1);
    if (buffer.size() > kMaxAudioMessage) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sonvex_fuzz::FuzzInput in(data, size);
  const auto request = in.take_sized(true);
  asio::io_context io;
  beast::test::stream local(io), remote(io);
  local.connect(remote);
  local.append(std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
  local.close_remote();
  http::request_parser<http::string_body> parser;
  parser.body_limit(kRequestBodyLimit);
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  http::read(local, buffer, parser, ec);
  if (ec) return 0;
  SONVEX_FUZZ_CHECK(parser.is_done());
  const auto req = parser.release();
  SONVEX_FUZZ_CHECK(req.body().size() <= kRequestBodyLimit);
  // The upgrade's own checks, as the "/ws" route makes them.
  if (req.method() == http::verb::get && websocket::is_upgrade(req) &&
      !req[http::field::sec_websocket_key].empty() &&
      req[http::field::sec_websocket_version] == "13") {
    read_messages(req, in.rest(), io);
  }
  return 0;
}
