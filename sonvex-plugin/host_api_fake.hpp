/*
 * Stands in for the host in memory: each override turns its operation name and arguments into one
 * line of text and stores it under the mutex. Operations that can report an error end in answer,
 * which records first and then throws, fails or succeeds; answer_id and answer_flag build on it
 * for calls that return an id or a bool. Setters store nothing for the getters to find. The public
 * fields are read outside the mutex, so set them before other threads start calling.
 */
#pragma once
// A HostApi for tests of the runtimes: records each call's operation name and
// arguments as text, in order, and answers with plain defaults (or `fail_with`).
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sonvex-plugin/host_api.hpp"
#include "sonvex-plugin/host_limits.hpp"
#include "sonvex-plugin/limit_checks.hpp"

namespace sonvex_plugin::testing {

class RecordingHostApi final : public HostApi {
 public:
  // Returns a copy made under the lock, so a test can index it while other threads still record;
  // later calls do not show up in it.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // When set, every operation that can fail fails with it.
  std::optional<PluginError> fail_with;
  // When set, every operation but log throws instead of answering.
  bool throws = false;
  // Called with each call's text as it is recorded (a tool prints them).
  std::function<void(const std::string&)> on_call;
  // get_config's answers.
  std::map<std::string, nlohmann::json, std::less<>> config;
  // connected_devices' answer.
  std::vector<ConnectedDevice> devices;
  // What get_muted and get_monitoring answer.
  bool flag = false;

  void log(std::int32_t level, std::string_view message) override {
    // Cut as the host cuts it: a plugin that logs huge texts keeps this bounded too.
    record(fmt::format("log {} {}", level, cut_text(message, limits::kMaxLogLineBytes)));
  }
  // Records before the lookup, so a query for a missing key is listed too. A missing key gives
  // nullopt, while a stored JSON null comes back as a value. With no error channel here, fail_with
  // has no effect.
  std::optional<nlohmann::json> get_config(std::string_view key) override {
    record(fmt::format("get_config {}", key));
    if (throws) throw std::runtime_error("host failure");
    const auto found = config.find(key);
    if (found == config.end()) return std::nullopt;
    return found->second;
  }
  Result<void> set_config(std::string_view key, nlohmann::json value) override {
    // Checked as the host checks it, before the recursive dump.
    auto text = checked_json_text(value, "config value");
    // A refused value has no text to print, so the recorded line names only the key. The refusal
    // returns before answer, so the check's own error wins over throws and fail_with.
    if (!text) return refuse(fmt::format("set_config {}", key), std::move(text.error()));
    return answer(fmt::format("set_config {} {}", key, *text));
  }
  // Follows the same path as set_config, with its own label for the check's error.
  Result<void> emit_event(std::string_view topic, const nlohmann::json& payload) override {
    auto text = checked_json_text(payload, "event payload");
    if (!text) return refuse(fmt::format("emit_event {}", topic), std::move(text.error()));
    return answer(fmt::format("emit_event {} {}", topic, *text));
  }
  // Records the target kind as its number and the payload as its size: two bytes to the local
  // plugin c.d give "send_message 0 c.d 2".
  Result<void> send_message(const MessageTarget& target, Bytes payload) override {
    return answer(fmt::format("send_message {} {} {}", static_cast<int>(target.kind),
                              target.plugin_id, payload.size()));
  }
  std::string plugin_dir() override {
    record("plugin_dir");
    return "/plugins/a.b";
  }
  Result<std::uint64_t> register_hotkey(std::string_view shortcut) override {
    return answer_id(fmt::format("register_hotkey {}", shortcut));
  }
  Result<void> open_window(std::string_view panel_id) override {
    return answer(fmt::format("open_window {}", panel_id));
  }
  AudioState audio_state() override {
    record("audio_state");
    return {};
  }
  Result<void> play_sound(std::string_view path) override {
    return answer(fmt::format("play_sound {}", path));
  }
  Result<Bytes> fs_read(std::string_view path) override {
    // The error is copied into a new unexpected because answer returns Result<void>, which does
    // not convert to a Result<Bytes>. A successful read is empty for every path, also after an
    // fs_write to it.
    if (auto failed = answer(fmt::format("fs_read {}", path)); !failed) {
      return std::unexpected(failed.error());
    }
    return Bytes{};
  }
  Result<void> fs_write(std::string_view path, std::span<const std::uint8_t> contents) override {
    return answer(fmt::format("fs_write {} {}", path, contents.size()));
  }
  std::vector<ConnectedDevice> connected_devices() override {
    record("connected_devices");
    return devices;
  }
  // Only hands out an id; no timer runs and nothing fires. The ids come from one counter shared
  // with hotkeys, HTTP requests and intervals, so a hotkey and then a timeout on a fresh fake get
  // 1 and 2.
  Result<std::uint64_t> set_timeout(std::uint64_t delay_ms, std::string_view tag) override {
    return answer_id(fmt::format("set_timeout {} {}", delay_ms, tag));
  }
  // Accepts any id, also one that was not handed out or was already cleared.
  Result<void> clear_timeout(std::uint64_t id) override {
    return answer(fmt::format("clear_timeout {}", id));
  }
  Result<std::uint64_t> http_request(std::string_view method, std::string_view url,
                                     std::string_view headers_json, Bytes body) override {
    // The headers text is an argument and not part of the format string, so braces in it are
    // printed as they are. The last field is the size of the body.
    return answer_id(
        fmt::format("http_request {} {} {} {}", method, url, headers_json, body.size()));
  }
  Result<std::uint64_t> set_interval(std::uint64_t period_ms, std::string_view tag) override {
    return answer_id(fmt::format("set_interval {} {}", period_ms, tag));
  }
  Result<void> clear_interval(std::uint64_t id) override {
    return answer(fmt::format("clear_interval {}", id));
  }
  Result<void> open_url(std::string_view url) override {
    return answer(fmt::format("open_url {}", url));
  }
  Result<void> notify(std::string_view title, std::string_view body) override {
    return answer(fmt::format("notify {} {}", title, body));
  }
  std::string locale() override {
    record("locale");
    return "en";
  }
  std::string host_info() override {
    record("host_info");
    return R"({"apiVersion":2,"name":"sonvex","version":"2.2.3"})";
  }
  Result<std::string> clipboard_read() override {
    if (auto failed = answer("clipboard_read"); !failed) return std::unexpected(failed.error());
    return std::string();
  }
  Result<void> clipboard_write(std::string_view text) override {
    return answer(fmt::format("clipboard_write {}", text));
  }
  Result<void> set_panel_icon(std::string_view panel_id, std::string_view icon) override {
    return answer(fmt::format("set_panel_icon {} {}", panel_id, icon));
  }
  // Shares flag with get_monitoring. set_muted and set_monitoring leave it alone, so a test
  // changes the answer by assigning flag.
  Result<bool> get_muted() override { return answer_flag("get_muted"); }
  Result<void> set_muted(bool muted) override { return answer(fmt::format("set_muted {}", muted)); }
  Result<bool> get_monitoring() override { return answer_flag("get_monitoring"); }
  Result<void> set_monitoring(bool enabled) override {
    return answer(fmt::format("set_monitoring {}", enabled));
  }
  Result<std::string> get_dsp_settings() override {
    if (auto failed = answer("get_dsp_settings"); !failed) return std::unexpected(failed.error());
    // An empty JSON object, so a caller that parses the answer gets valid JSON.
    return std::string("{}");
  }
  Result<void> set_dsp_settings(std::string_view settings_json) override {
    return answer(fmt::format("set_dsp_settings {}", settings_json));
  }

 private:
  // on_call runs with the mutex held, so it sees the calls in the order they are stored. It must
  // not call the fake again, since the mutex is not recursive. It also has to come before the
  // move, which gives the text away.
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    if (on_call) on_call(call);
    calls_.push_back(std::move(call));
  }
  // Recording comes first so that failing calls are listed as well. When both are set, throws wins
  // over fail_with. The error is copied, so it stays in place for the following calls.
  Result<void> answer(std::string call) {
    record(std::move(call));
    if (throws) throw std::runtime_error("host failure");
    if (fail_with) return std::unexpected(*fail_with);
    return {};
  }
  Result<void> refuse(std::string call, PluginError error) {
    // The message is built before the error is moved out. A refused value for key k is listed as
    // "set_config k refused: " and the error's text.
    record(fmt::format("{} refused: {}", call, error.display()));
    return std::unexpected(std::move(error));
  }
  // A failed call uses up no id. record has released the mutex by the time it is locked again
  // here; between the two, another thread may record and take its id first, so ids need not follow
  // the order of calls_.
  Result<std::uint64_t> answer_id(std::string call) {
    if (auto failed = answer(std::move(call)); !failed) return std::unexpected(failed.error());
    std::lock_guard lock(mutex_);
    return next_id_++;
  }
  Result<bool> answer_flag(std::string call) {
    if (auto failed = answer(std::move(call)); !failed) return std::unexpected(failed.error());
    return flag;
  }

  // Mutable because calls() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;       // guarded by mutex_
};

}  // namespace sonvex_plugin::testing
