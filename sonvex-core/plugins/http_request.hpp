#pragma once
// One HTTP request of a plugin: the thread body that builds the request from the
// plugin's texts, sends it with a client of its own and publishes exactly one reply
// from "host" to the plugin with the topic "http:response". Every problem of the
// request itself ends in that reply; the host function only starts the thread.
//
// The reply payload is compact JSON with sorted keys:
//   {"body":"…","error":null,"ok":true,"request":7,"status":404}   a response came
//   {"body":"","error":"…","ok":false,"request":7,"status":0}      none came
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sonvex-core/net/http_client.hpp"
#include "sonvex-plugin/message_bus.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::plugins {

inline constexpr std::string_view kHttpResponseTopic = "http:response";

// The request the plugin's texts describe: the method as given, the headers text
// (empty or blank: none; else a JSON object of strings, sent in name order) and the
// body. Failure texts: "invalid HTTP method", "invalid headers json: {}", "header {}
// must be a string".
[[nodiscard]] std::expected<net::HttpRequest, std::string> plugin_http_request(
    std::string_view method, std::string_view url, std::string_view headers_json,
    const sonvex_protocol::Bytes& body);

// The reply payload for a response (status, body as sent) or a failure text.
[[nodiscard]] sonvex_protocol::Bytes http_reply_payload(
    std::uint64_t id, const std::expected<net::HttpResponse, std::string>& outcome);

// Thread: the request's own. Owns: copies of the plugin's texts and a share of the
// bus, kept while it runs.
struct PluginHttpWork {
  std::string plugin_id;
  std::uint64_t id = 0;
  std::string method;
  std::string url;
  std::string headers_json;
  sonvex_protocol::Bytes body;
  std::shared_ptr<const sonvex_plugin::MessageBus> bus;
  net::HttpClientOptions client;  // follows no redirects
  // Counted down once the reply is published (the plugin's requests in flight).
  std::shared_ptr<std::atomic<std::size_t>> in_flight = {};

  // Sends the request and publishes its reply; the body is decoded by its charset.
  static void run(PluginHttpWork work);
};

}  // namespace sonvex_core::plugins
