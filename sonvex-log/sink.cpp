/*
 * Turns spdlog messages into owned Records and passes them to a callback or stores them;
 * ScopedCapture ties such a store to a scope.
 */
#include "sonvex-log/sink.hpp"

#include "sonvex-log/log.hpp"

namespace sonvex_log {
namespace {

// Copies name and payload, because the message only views text that may be gone after the call.
Record to_record(const spdlog::details::log_msg& msg) {
  return Record{from_spdlog(msg.level).value_or(Level::Error),
                std::string(msg.logger_name.begin(), msg.logger_name.end()),
                std::string(msg.payload.begin(), msg.payload.end()), msg.thread_id};
}

}  // namespace

CallbackSink::CallbackSink(std::function<void(const Record&)> on_record)
    : on_record_(std::move(on_record)) {}

void CallbackSink::sink_it_(const spdlog::details::log_msg& msg) { on_record_(to_record(msg)); }

std::vector<Record> MemorySink::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Record> MemorySink::matching(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.message.find(text) != std::string::npos) out.push_back(r);
  }
  return out;
}

void MemorySink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void MemorySink::sink_it_(const spdlog::details::log_msg& msg) {
  // base_sink already holds mutex_ here; locking it again would deadlock.
  records_.push_back(to_record(msg));
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<MemorySink>()) {
  set_default_threshold(Level::Trace);
  add_sink(sink_);
}

// Thresholds go back to the built-in default of Info, and per-target rules set during the capture
// are dropped.
ScopedCapture::~ScopedCapture() {
  remove_sink(sink_);
  reset_thresholds();
}

}  // namespace sonvex_log
