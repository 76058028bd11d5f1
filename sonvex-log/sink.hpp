#pragma once
// Sinks that hand each log record to code of our own: a front end's log view,
// or a test that checks what was logged.
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sonvex-log/level.hpp"

namespace sonvex_log {

struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::size_t thread_id = 0;  // the system's id of the thread that logged it
};

// Calls a function for each record. The function runs under the sink's mutex on
// the logging thread; it must be quick and must not log itself.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(std::function<void(const Record&)> on_record);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::function<void(const Record&)> on_record_;
};

// Keeps every record in memory; for tests.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  [[nodiscard]] std::vector<Record> records();
  // Records whose message contains the text.
  [[nodiscard]] std::vector<Record> matching(std::string_view text);
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<Record> records_;  // guarded by mutex_
};

// Installs a MemorySink for the lifetime of the object and lowers the default
// threshold to Trace, restoring both afterwards.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  [[nodiscard]] std::vector<Record> records() { return sink_->records(); }
  [[nodiscard]] std::vector<Record> matching(std::string_view text) {
    return sink_->matching(text);
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<MemorySink> sink_;
};

}  // namespace sonvex_log
