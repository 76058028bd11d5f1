/*
 * Turns the counters under the proc folder into percentages and byte counts. The constructor takes
 * a first reading of the CPU counters and the clock; sample() reads again, divides the growth by
 * the elapsed total or by clock time, and keeps the new reading as the next base. The readers
 * report a missing or malformed file as nullopt, which leaves the affected CPU figure at zero.
 */
#include "sonvex-tui/tui/system_stats.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace sonvex_tui::tui {
namespace {

// Reads to the end of the stream instead of asking for the size first, because files in /proc
// report a size of 0.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A "Name:   123 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(const std::string& text, std::string_view name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The colon must follow directly, so that a name does not match a longer one: "Active" must
    // not take the "Active(anon):" line.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') {
      continue;
    }
    std::istringstream fields(line.substr(name.size() + 1));
    std::uint64_t kb = 0;
    if (fields >> kb) return kb * 1024;
  }
  return std::nullopt;
}

}  // namespace

SystemSampler::SystemSampler(StatsClock clock, std::filesystem::path proc_root)
    : clock_(std::move(clock)),
      root_(std::move(proc_root)),
      ticks_per_second_(::sysconf(_SC_CLK_TCK)),
      page_size_(::sysconf(_SC_PAGESIZE)) {
  // sysconf gives -1 on failure; the fallbacks also keep the later division and multiplication
  // meaningful.
  if (ticks_per_second_ <= 0) ticks_per_second_ = 100;
  if (page_size_ <= 0) page_size_ = 4096;
  last_cpu_ = read_cpu();
  last_ticks_ = read_process_ticks();
  last_at_ = clock_();
}

std::optional<SystemSampler::CpuTimes> SystemSampler::read_cpu() const {
  auto text = read_text(root_ / "stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string label;
  // The first line sums all processors; the per-processor lines after it are labelled cpu0, cpu1
  // and so on.
  if (!(in >> label) || label != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is already in user.
  std::uint64_t fields[8] = {};
  for (auto& f : fields) {
    if (!(in >> f)) return std::nullopt;
  }
  CpuTimes times;
  for (auto f : fields) times.total += f;
  // Idle and iowait are the time not spent working. For 10 0 5 80 5 0 0 0 the total is 100 and
  // busy is 15.
  times.busy = times.total - fields[3] - fields[4];
  return times;
}

std::optional<std::uint64_t> SystemSampler::read_process_ticks() const {
  auto text = read_text(root_ / "self" / "stat");
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields start after
  // the last ')'. utime and stime are the 12th and 13th fields after it.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 1; i <= 13; ++i) {
    // Read as text because the first field is the state letter, which would stop a numeric read.
    if (!(in >> field)) return std::nullopt;
    try {
      if (i == 12) utime = std::stoull(field);
      if (i == 13) stime = std::stoull(field);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return utime + stime;
}

SystemSample SystemSampler::sample() {
  SystemSample out;
  const auto at = clock_();
  const double seconds = std::chrono::duration<double>(at - last_at_).count();

  auto cpu = read_cpu();
  // The counters are unsigned, so a step backwards would wrap to a huge share; the figure stays 0
  // instead. Busy growing by 30 while the total grows by 100 gives 30 percent.
  if (cpu && last_cpu_ && cpu->total > last_cpu_->total && cpu->busy >= last_cpu_->busy) {
    out.cpu_percent = static_cast<float>(100.0 * static_cast<double>(cpu->busy - last_cpu_->busy) /
                                         static_cast<double>(cpu->total - last_cpu_->total));
  }
  // Stored even when the read failed, so the sample after a failure has no base either and reports
  // 0 once more.
  last_cpu_ = cpu;

  if (auto meminfo = read_text(root_ / "meminfo")) {
    const auto total = meminfo_bytes(*meminfo, "MemTotal").value_or(0);
    const auto available = meminfo_bytes(*meminfo, "MemAvailable").value_or(0);
    out.mem_total = total;
    out.mem_used = total > available ? total - available : 0;
  }

  auto ticks = read_process_ticks();
  if (ticks && last_ticks_ && *ticks >= *last_ticks_ && seconds > 0) {
    const double cpu_seconds =
        static_cast<double>(*ticks - *last_ticks_) / static_cast<double>(ticks_per_second_);
    // 50 ticks at 100 per second are 0.5 s of work; over 2 s that is 25 percent. Several busy
    // threads can take it past 100.
    out.proc_cpu_percent = static_cast<float>(100.0 * cpu_seconds / seconds);
  }
  last_ticks_ = ticks;
  last_at_ = at;

  if (auto statm = read_text(root_ / "self" / "statm")) {
    std::istringstream in(*statm);
    std::uint64_t size = 0, resident = 0;
    // statm counts in pages, so 1000 resident pages of 4096 bytes give 4096000.
    if (in >> size >> resident) out.proc_mem = resident * static_cast<std::uint64_t>(page_size_);
  }
  return out;
}

}  // namespace sonvex_tui::tui
