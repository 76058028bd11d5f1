/*
 * Carries a plugin's HTTP request from raw arguments to a JSON reply on the bus. The arguments are
 * checked and turned into a request, the client sends it, and the outcome is packed into a message
 * for the plugin that asked. Bad arguments and failed transfers share the same reply path, so the
 * plugin learns of both in the same form.
 */
#include "sonvex-core/plugins/http_request.hpp"

#include <fmt/format.h>

#include "sonvex-audio/json_instances.hpp"

namespace sonvex_core::plugins {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // A last match must exist once a first one does: for " {} " they are 1 and 2, giving length 2.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::expected<net::HttpRequest, std::string> plugin_http_request(
    std::string_view method, std::string_view url, std::string_view headers_json,
    const sonvex_protocol::Bytes& body) {
  if (!net::is_method_token(method)) return std::unexpected("invalid HTTP method");
  net::HttpRequest request{.method = std::string(method), .url = std::string(url)};
  // Blank text means no extra headers and is not a parse error.
  if (const auto text = trim(headers_json); !text.empty()) {
    nlohmann::json headers;
    try {
      headers = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(fmt::format("invalid headers json: {}", e.what()));
    }
    // Valid JSON such as [] or 5 parses without an exception, so the type needs its own check.
    if (!headers.is_object()) {
      return std::unexpected(
          fmt::format("invalid headers json: expected an object, found {}", headers.type_name()));
    }
    // nlohmann::json keeps members sorted by name, the order they are sent in.
    for (const auto& [name, value] : headers.items()) {
      // Values are not converted: {"X-Count":5} refuses the whole request.
      if (!value.is_string())
        return std::unexpected(fmt::format("header {} must be a string", name));
      request.headers.emplace_back(name, value.get<std::string>());
    }
  }
  request.body.assign(body.begin(), body.end());
  return request;
}

// Both branches fill the same members, so a plugin can read them without testing which exist. ok
// tells only that a response arrived: a 404 gives ok true with status 404, while status 0 goes
// with an error text.
sonvex_protocol::Bytes http_reply_payload(
    std::uint64_t id, const std::expected<net::HttpResponse, std::string>& outcome) {
  nlohmann::json reply;
  reply["request"] = id;
  if (outcome) {
    reply["body"] = net::decode_body(outcome->body, outcome->content_type);
    reply["error"] = nullptr;
    reply["ok"] = true;
    reply["status"] = outcome->status;
  } else {
    reply["body"] = "";
    reply["error"] = outcome.error();
    reply["ok"] = false;
    reply["status"] = 0;
  }
  // Body and error text may hold invalid UTF-8, which would make a strict dump throw.
  const std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return {text.begin(), text.end()};
}

void PluginHttpWork::run(PluginHttpWork work) {
  std::expected<net::HttpResponse, std::string> outcome;
  if (auto request = plugin_http_request(work.method, work.url, work.headers_json, work.body);
      !request) {
    // An invalid request never reaches the client; its error text becomes the outcome.
    outcome = std::unexpected(std::move(request.error()));
  } else if (auto response = net::HttpClient(work.client).request(*request); !response) {
    outcome = std::unexpected(std::move(response.error().message));
  } else {
    outcome = std::move(*response);
  }
  work.bus->publish(sonvex_plugin::BusMessage::make("host", work.plugin_id, kHttpResponseTopic,
                                                    http_reply_payload(work.id, outcome)));
  // Comes after the publish, so the request counts as in flight until its reply is on the bus. The
  // counter is optional.
  if (work.in_flight) work.in_flight->fetch_sub(1);
}

}  // namespace sonvex_core::plugins
