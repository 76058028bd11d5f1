/*
 * Keeps one process-wide registry of loggers, threshold rules and a shared distributing sink.
 * get() gives a new logger its level before handing it out, and each later change of a rule
 * recomputes the levels of all existing loggers under the same mutex, so a log call only compares
 * with its logger's own level. Since every logger writes to the one distributing sink, a sink
 * added or removed there also affects loggers handed out earlier.
 */
#include "sonvex-log/log.hpp"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace sonvex_log {
namespace {

struct Registry {
  std::mutex mutex;
  // The transparent comparator lets get() look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;  // guarded by mutex
  // Holds each prefix at most once; a level of nullopt means off, not unset.
  std::vector<std::pair<std::string, std::optional<Level>>> thresholds;         // guarded by mutex
  std::optional<Level> default_threshold = Level::Info;                         // guarded by mutex
  // Needs no guard: the pointer is never reassigned, and dist_sink_mt locks its own list.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
};

// Leaked on purpose: detached threads may still log during static destruction.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Matches whole modules only: "sonvex_core" covers "sonvex_core::config", but not "sonvex_corex",
// whose rest "x" does not start with "::".
bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The caller holds the mutex. A pointer tells "no rule matches", which takes the default, from
// "the best rule says off", which returns its nullopt.
std::optional<Level> threshold_locked(const Registry& r, std::string_view target) {
  const std::pair<std::string, std::optional<Level>>* best = nullptr;
  for (const auto& entry : r.thresholds) {
    if (covers(entry.first, target) && (!best || entry.first.size() > best->first.size())) {
      best = &entry;
    }
  }
  return best ? best->second : r.default_threshold;
}

spdlog::level::level_enum effective(std::optional<Level> level) {
  return level ? to_spdlog(*level) : spdlog::level::off;
}

// The caller holds the mutex. Recomputes every logger, because a new rule may be overruled by a
// longer prefix.
void apply_locked(Registry& r) {
  for (auto& [target, logger] : r.loggers)
    logger->set_level(effective(threshold_locked(r, target)));
}

// Prints the product's level names ("warn", not spdlog's "warning").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // A level without a product counterpart, such as off, prints as "error".
    auto name = from_spdlog(msg.level).transform(level_name).value_or("error");
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies custom flags through clone() when it copies a formatter; with no state to carry,
  // a fresh object will do.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> formatter(const std::string& pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before the pattern is set, since set_pattern looks up custom flags
  // while compiling it.
  f->add_flag<LevelFlag>('*').set_pattern(pattern);
  return f;
}

}  // namespace

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::err;
}

// Not an exact inverse of to_spdlog: critical folds into Error, and off gives nullopt.
std::optional<Level> from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::trace:
      return Level::Trace;
    default:
      return std::nullopt;
  }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  // Lookup and insertion share one lock, so two threads asking for a new target at once get the
  // same logger.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  logger->set_level(effective(threshold_locked(r, target)));
  // Warnings and errors are flushed at once; lesser records may stay buffered until a later flush.
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void set_threshold(std::string_view target_prefix, std::optional<Level> level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  bool found = false;
  // Overwrites an existing rule rather than adding a second: between prefixes of equal length
  // threshold_locked keeps the first, so an appended duplicate would have no effect.
  for (auto& entry : r.thresholds) {
    if (entry.first == target_prefix) {
      entry.second = level;
      found = true;
    }
  }
  if (!found) r.thresholds.emplace_back(std::string(target_prefix), level);
  apply_locked(r);
}

void set_default_threshold(std::optional<Level> level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.default_threshold = level;
  apply_locked(r);
}

void reset_thresholds() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.thresholds.clear();
  r.default_threshold = Level::Info;
  apply_locked(r);
}

// Works from the rules alone, so the target needs no logger and none is created.
std::optional<Level> threshold_for(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return threshold_locked(r, target);
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().sinks->remove_sink(sink);
}

void clear_sinks() { registry().sinks->set_sinks({}); }

std::unique_ptr<spdlog::formatter> make_console_formatter() { return formatter("[%*] %v"); }

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(make_console_formatter());
  return sink;
}

std::shared_ptr<spdlog::sinks::sink> make_file_sink(const std::string& path) {
  // Close-on-exec, so that the programs we start do not keep the log open.
  spdlog::file_event_handlers events;
  events.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    // The present flags are read and kept, with FD_CLOEXEC added to them.
    const int fd = ::fileno(file);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  };
  // false opens the file for appending, so earlier runs' lines stay.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false, events);
  // %e is the milliseconds, %* the product level name from LevelFlag and %n the logger's name,
  // which is its target.
  sink->set_formatter(formatter("%Y-%m-%dT%H:%M:%S%.e [%*] %n: %v"));
  return sink;
}

void flush_all() { registry().sinks->flush(); }

}  // namespace sonvex_log
