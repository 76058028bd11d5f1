#pragma once
// The machine's and this process's CPU and memory use, read from /proc. CPU
// figures are shares of the time between two samples, so the sampler reads
// once when created and the first sample after that has real figures.
//
// Thread: one at a time (the screen loop's).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace sonvex_tui::tui {

using StatsClock = std::function<std::chrono::steady_clock::time_point()>;

struct SystemSample {
  float cpu_percent = 0.0f;       // busy share of all processors since the last sample
  std::uint64_t mem_used = 0;     // bytes, MemTotal - MemAvailable
  std::uint64_t mem_total = 0;    // bytes; 0 when unknown
  float proc_cpu_percent = 0.0f;  // percent of one core since the last sample
  std::uint64_t proc_mem = 0;     // resident bytes
  bool operator==(const SystemSample&) const = default;
};

class SystemSampler {
 public:
  // proc_root is /proc unless a test gives a folder laid out like it; its
  // "self" entry is the process sampled.
  explicit SystemSampler(StatsClock clock = std::chrono::steady_clock::now,
                         std::filesystem::path proc_root = "/proc");

  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return clock_(); }
  // Reads the files afresh; CPU shares are measured from the previous read.
  // A file that cannot be read gives zeros for its figures.
  [[nodiscard]] SystemSample sample();

 private:
  struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };
  [[nodiscard]] std::optional<CpuTimes> read_cpu() const;
  [[nodiscard]] std::optional<std::uint64_t> read_process_ticks() const;

  StatsClock clock_;
  std::filesystem::path root_;
  std::optional<CpuTimes> last_cpu_;
  std::optional<std::uint64_t> last_ticks_;
  std::chrono::steady_clock::time_point last_at_;
  long ticks_per_second_;
  long page_size_;
};

}  // namespace sonvex_tui::tui
