/*
 * Checks the lock file that records which front end is running: its text form, when a request for
 * it is refused, when a dead holder is replaced, and that a race has one winner. Cases that need a
 * second live process fork a Child, which makes its lock call, sends the answer through one pipe
 * and then waits on another, so the parent decides when that pid dies. Children inherit the
 * fixture's environment settings and so work on the same temporary file as the parent. Refusals
 * are compared as whole text, which also proves which holder was seen.
 */
#include "sonvex-core/mode_lock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::mode_lock {

// GoogleTest finds PrintTo through the namespace of its argument, so both overloads stand outside
// the unnamed namespace. A failed comparison then shows, for example, {cli, pid 42, started_at 7}
// instead of raw bytes.
void PrintTo(const ModeLock& lock, std::ostream* os) {
  *os << fmt::format("{{{}, pid {}, started_at {}}}", mode_name(lock.mode), lock.pid,
                     lock.started_at);
}
// An absent pid prints as "none", which keeps it apart from a recorded pid of 0.
void PrintTo(const ModeStatus& status, std::ostream* os) {
  *os << fmt::format("{{{}, pid {}, running {}}}", status.mode,
                     status.pid ? fmt::format("{}", *status.pid) : "none", status.running);
}

namespace {

namespace fs = std::filesystem;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The expected text in full, so a test that matches it has checked both the holder's display name
// and its pid.
std::string refusal(std::string_view display, std::uint32_t pid) {
  return fmt::format(
      "{} is already running (pid {})\n"
      "Use the GUI or tray to switch modes, or stop the other process first",
      display, pid);
}

// Parent-side pipe ends of live children; a new child closes them so that only
// the parent can let each child go.
std::vector<int>& parent_fds() {
  // A fork copies this list and the descriptors in it, so a child that closes them leaves the
  // parent's own ends open.
  static std::vector<int> fds;
  return fds;
}

// A forked process that runs body, sends its result text to the parent and
// stays alive until the parent lets it go.
class Child {
 public:
  // Two pipes, made before the fork so that both sides have them: report carries the text to the
  // parent, while hold never carries a byte and signals only by being closed.
  explicit Child(const std::function<std::string()>& body) {
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    // The child never leaves this branch. Ending through _exit() keeps it from returning into the
    // test and from destroying the fixture and static objects that the fork copied.
    if (pid_ == 0) {
      // If a later child kept a copy of an earlier one's hold end, that earlier child would see no
      // end of file when the parent closes its own, and waitpid() in finish() would block.
      for (int fd : parent_fds()) ::close(fd);
      ::close(report[0]);
      ::close(hold[1]);
      std::string text = body();
      // The result goes into a variable because some C libraries mark write() as must-be-used,
      // which a plain cast to void does not satisfy. The close that follows is what ends the loop
      // in report().
      ssize_t unused = ::write(report[1], text.data(), text.size());
      (void)unused;
      ::close(report[1]);
      char c;
      // Blocks until the last write end of hold is closed, then read() returns 0. That also
      // happens when the parent dies, so no child is left waiting for it.
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    report_fd_ = report[0];
    hold_fd_ = hold[1];
    // Registered only after the fork, so these two are missing from the child's copy of the list;
    // the child closes them by name above.
    parent_fds().push_back(report_fd_);
    parent_fds().push_back(hold_fd_);
  }
  // A copy would close the same descriptors and wait for the same pid twice. Deleting it also
  // leaves the class without a move, which is why the race test keeps children behind unique_ptr.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends the child even when a failed ASSERT leaves the test early.
  ~Child() { finish(); }

  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // The body's result; blocks until the child has sent it.
  std::string report() {
    // Reads up to end of file, so a second call gives an empty string. The child is still alive
    // when this returns, and its pid still counts as a running holder.
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(report_fd_, buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }

  // Lets the child end and reaps it.
  void finish() {
    // The destructor comes here again after an explicit finish(); without the flag it would close
    // descriptor numbers that may have been given out anew.
    if (reaped_) return;
    forget(report_fd_);
    // Has to happen before waitpid(), because the child sits in read() until this end is closed.
    forget(hold_fd_);
    // Ending is not enough for a stale lock: until it is reaped, an ended child keeps its pid in
    // the process table.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }

 private:
  static void forget(int fd) {
    ::close(fd);
    // The kernel reuses closed numbers. One left in the list could later name another pipe, such
    // as the start gate of the race test, and the next child would close it.
    std::erase(parent_fds(), fd);
  }

  pid_t pid_ = 0;
  bool reaped_ = false;
  // The read end of report and the write end of hold.
  int report_fd_ = -1, hold_fd_ = -1;
};

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  // Linux hands out pids in rising order until they wrap, so the freed number is unlikely to
  // return while a test runs.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

// Folds both outcomes into one string, which can travel through a Child's pipe and shows the error
// text itself when a comparison fails.
std::string acquire_text(FrontendMode mode) {
  auto got = acquire(mode);
  return got ? "ok" : got.error();
}

// Points APPDATA at a fresh temporary folder and XDG_CONFIG_HOME inside it,
// restoring both afterwards, so no test touches real configuration.
class ModeLockTest : public ::testing::Test {
 protected:
  fs::path root() const { return config_.root(); }
  fs::path dir() const { return config_.dir(); }
  fs::path file() const { return dir() / "mode.lock"; }

  // A missing file reads as an empty string.
  std::string file_text() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Creates the folder first, since a test may write before any acquire() has run. The temporary
  // stream closes at the end of its statement, so the text can be read back at once.
  void write_file(std::string_view text) const {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  // Sorted because directory iteration has no fixed order. Comparing the whole list reveals a
  // leftover temporary file under whatever name.
  std::vector<std::string> dir_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
  }

  sonvex_core::testing::ScopedConfigDir config_;
  // Its value comes from config_, so it must be declared after it; destruction then runs the other
  // way round.
  sonvex_core::testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", (config_.root() / "xdg").string()};
};

TEST(ModeLockNames, ThreeFormsAndStrictParsing) {
  struct Row {
    FrontendMode mode;
    const char *file, *display, *short_form;
  };
  // Of the three forms only the file form is expected to parse back; the short form "Gui" is among
  // the rejected texts below.
  for (auto [mode, file, display, short_form] :
       {Row{FrontendMode::Gui, "gui", "Sonvex GUI", "Gui"},
        Row{FrontendMode::Cli, "cli", "Sonvex CLI", "Cli"},
        Row{FrontendMode::Tui, "tui", "Sonvex TUI", "Tui"}}) {
    EXPECT_EQ(mode_name(mode), file);
    EXPECT_EQ(display_name(mode), display);
    EXPECT_EQ(short_name(mode), short_form);
    EXPECT_EQ(parse_mode(file), mode);
  }
  // Matching is exact: a capital letter, a leading blank or an empty text gives no mode.
  for (auto bad : {"GUI", "Gui", "web", "", " cli", "none"})
    EXPECT_EQ(parse_mode(bad), std::nullopt) << bad;
}

// APPDATA wins while it is set, so the XDG folder shows only once that variable is gone.
TEST_F(ModeLockTest, DataDirFollowsTheConfigurationDirectory) {
  EXPECT_EQ(data_dir(), root() / "sonvex");
  EXPECT_EQ(lock_path(), data_dir() / "mode.lock");
  ::unsetenv("APPDATA");
  EXPECT_EQ(data_dir(), root() / "xdg" / "sonvex");
}

TEST_F(ModeLockTest, AcquireWritesTheRecordInTheStoreLayout) {
  // The start time is in whole seconds and cannot be foretold, so clock readings on both sides of
  // the call bound it.
  const auto before = static_cast<std::uint64_t>(::time(nullptr));
  ASSERT_EQ(acquire_text(FrontendMode::Cli), "ok");
  const auto after = static_cast<std::uint64_t>(::time(nullptr));

  auto held = read_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->mode, FrontendMode::Cli);
  EXPECT_EQ(held->pid, own_pid());
  EXPECT_GE(held->started_at, before);
  EXPECT_LE(held->started_at, after);
  // Byte for byte: two-space indent, this key order and no newline at the end.
  EXPECT_EQ(file_text(),
            fmt::format("{{\n  \"mode\": \"cli\",\n  \"pid\": {},\n  \"started_at\": {}\n}}",
                        own_pid(), held->started_at));
  EXPECT_EQ(lock_text(*held), file_text());
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"mode.lock"});  // no temporary file left
  EXPECT_EQ(current_holder(), (ModeStatus{"cli", own_pid(), true}));
}

TEST_F(ModeLockTest, SameProcessSameModeSucceedsWithoutRewriting) {
  // Key order, spacing and start time all differ from what acquire() writes, so any rewrite would
  // change the text even with the same mode and pid.
  const auto text = fmt::format(R"({{"started_at": 12345, "pid": {}, "mode": "tui"}})", own_pid());
  write_file(text);
  EXPECT_EQ(acquire_text(FrontendMode::Tui), "ok");
  EXPECT_EQ(file_text(), text);
}

// Owning the pid is not enough: the mode has to match too, and the refused call leaves the record
// as it was.
TEST_F(ModeLockTest, SameProcessOtherModeIsRefusedWithItsOwnPid) {
  ASSERT_EQ(acquire_text(FrontendMode::Gui), "ok");
  const auto text = file_text();
  EXPECT_EQ(acquire_text(FrontendMode::Cli), refusal("Sonvex GUI", own_pid()));
  EXPECT_EQ(file_text(), text);
}

TEST_F(ModeLockTest, LiveHolderInAnotherProcessKeepsTheLockUntilItEnds) {
  Child holder([] { return acquire_text(FrontendMode::Cli); });
  // Once the report is here the child's acquire() is over, and the child stays alive as the holder
  // until finish().
  ASSERT_EQ(holder.report(), "ok");
  const auto text = file_text();

  EXPECT_EQ(acquire_text(FrontendMode::Gui), refusal("Sonvex CLI", holder.pid()));
  EXPECT_EQ(current_holder(), (ModeStatus{"cli", holder.pid(), true}));
  release();  // not ours: nothing happens
  EXPECT_EQ(file_text(), text);

  holder.finish();  // ends without releasing: the lock is stale now
  EXPECT_EQ(current_holder(), (ModeStatus{"cli", holder.pid(), false}));
  ASSERT_EQ(acquire_text(FrontendMode::Gui), "ok");
  EXPECT_EQ(read_lock()->pid, own_pid());
  EXPECT_EQ(read_lock()->mode, FrontendMode::Gui);
}

TEST_F(ModeLockTest, HolderThatReleasesLetsTheNextOneIn) {
  ASSERT_EQ(acquire_text(FrontendMode::Tui), "ok");
  // The child has the parent's folder settings but its own pid, so it meets the parent's record as
  // that of another process.
  Child other([] { return acquire_text(FrontendMode::Cli); });
  EXPECT_EQ(other.report(), refusal("Sonvex TUI", own_pid()));
  other.finish();

  release();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(current_holder(), ModeStatus{});
  release();  // no file: nothing to do

  Child next([] { return acquire_text(FrontendMode::Cli); });
  EXPECT_EQ(next.report(), "ok");
  EXPECT_EQ(current_holder(), (ModeStatus{"cli", next.pid(), true}));
}

struct ParseCase {
  // Also becomes the end of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string text;
  // Empty when the text has to be rejected as a whole.
  std::optional<ModeLock> want;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseLockText : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLockText, Decodes) { EXPECT_EQ(parse_lock_text(GetParam().text), GetParam().want); }

// The limits are tried on both sides: pid 4294967295 is the largest 32-bit value and is kept,
// while 4294967296 is refused instead of wrapping to 0. Unknown keys are skipped, but a repeated
// pid is refused, and so is 42.0 although it is a whole number.
const ParseCase kParseCases[] = {
    {"StoreLayout", "{\n  \"mode\": \"gui\",\n  \"pid\": 42,\n  \"started_at\": 7\n}",
     ModeLock{FrontendMode::Gui, 42, 7}},
    {"AnyOrderUnknownSkipped", R"({"started_at":7,"extra":[1,{"a":2}],"pid":42,"mode":"tui"})",
     ModeLock{FrontendMode::Tui, 42, 7}},
    {"LargestValues", R"({"mode":"cli","pid":4294967295,"started_at":18446744073709551615})",
     ModeLock{FrontendMode::Cli, 4294967295u, 18446744073709551615u}},
    {"NotJson", "not json", std::nullopt},
    {"Empty", "", std::nullopt},
    {"ModeWeb", R"({"mode":"web","pid":42,"started_at":7})", std::nullopt},
    {"ModeUpperCase", R"({"mode":"GUI","pid":42,"started_at":7})", std::nullopt},
    {"MissingStartedAt", R"({"mode":"gui","pid":42})", std::nullopt},
    {"MissingPid", R"({"mode":"gui","started_at":7})", std::nullopt},
    {"MissingMode", R"({"pid":42,"started_at":7})", std::nullopt},
    {"RepeatedPid", R"({"mode":"gui","pid":42,"pid":43,"started_at":7})", std::nullopt},
    {"PidAsText", R"({"mode":"gui","pid":"42","started_at":7})", std::nullopt},
    {"PidNegative", R"({"mode":"gui","pid":-1,"started_at":7})", std::nullopt},
    {"PidFraction", R"({"mode":"gui","pid":42.0,"started_at":7})", std::nullopt},
    {"PidBeyond32Bits", R"({"mode":"gui","pid":4294967296,"started_at":7})", std::nullopt},
    {"StartedAtNegative", R"({"mode":"gui","pid":42,"started_at":-7})", std::nullopt},
    {"ModeNull", R"({"mode":null,"pid":42,"started_at":7})", std::nullopt},
    {"Array", R"([{"mode":"gui","pid":42,"started_at":7}])", std::nullopt},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"mode\":\"gui\",\"pid\":42,\"started_at\":7}", std::nullopt},
    {"TrailingText", R"({"mode":"gui","pid":42,"started_at":7} x)", std::nullopt},
};

// Names the cases by their row, as in All/ParseLockText.Decodes/PidFraction, instead of by index.
INSTANTIATE_TEST_SUITE_P(All, ParseLockText, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record that parses but has no live process still reports its mode and pid, with running false.
// An unreadable one reports the same as no file. Both give way to the next acquire().
TEST_F(ModeLockTest, StaleOrUnreadableLockIsTakenOver) {
  struct Row {
    const char* name;
    std::string text;
    ModeStatus status;  // before the take-over
  };
  const auto dead = dead_pid();
  // The unreadable rows name this process: read as a record, they would refuse
  // the take-over or be removed by release().
  const Row rows[] = {
      {"PidZero", R"({"mode":"cli","pid":0,"started_at":1})", {"cli", 0u, false}},
      {"ExitedProcess",
       fmt::format(R"({{"mode":"cli","pid":{},"started_at":1}})", dead),
       {"cli", dead, false}},
      {"NotJson", "{\"mode\": \"cli\", \"pid\": ", {}},
      {"ModeWeb", fmt::format(R"({{"mode":"web","pid":{},"started_at":1}})", own_pid()), {}},
      {"MissingStartedAt", fmt::format(R"({{"mode":"cli","pid":{}}})", own_pid()), {}},
  };
  // The rows share one folder: each ends with this process holding the lock, and write_file()
  // replaces that record for the next row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(row.text);
    EXPECT_EQ(current_holder(), row.status);
    release();  // never ours
    EXPECT_EQ(file_text(), row.text);

    ASSERT_EQ(acquire_text(FrontendMode::Tui), "ok");
    EXPECT_EQ(read_lock()->pid, own_pid());
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"mode.lock"});
  }
}

TEST_F(ModeLockTest, PidAlive) {
  // To kill(), 0 means the caller's own process group and not a process, so it needs an answer of
  // its own.
  EXPECT_FALSE(pid_alive(0));
  EXPECT_TRUE(pid_alive(own_pid()));
  // A live process that is neither this one nor its child.
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getppid())));
  EXPECT_FALSE(pid_alive(dead_pid()));
  // Negative as a pid_t: a process group, or with -1 every process.
  EXPECT_FALSE(pid_alive(0x80000000u));
  EXPECT_FALSE(pid_alive(0xFFFFFFFFu));
}

TEST_F(ModeLockTest, FailuresNameTheirStep) {
  // An ordinary file where a folder is needed: nothing can be created below it, which gives "Not a
  // directory".
  std::ofstream(root() / "plain");
  ::setenv("APPDATA", (root() / "plain").c_str(), 1);
  EXPECT_EQ(acquire_text(FrontendMode::Gui),
            fmt::format("cannot create data dir {}: Not a directory",
                        (root() / "plain" / "sonvex").string()));

  ::setenv("APPDATA", root().c_str(), 1);
  // A folder that is not empty takes the lock file's place, so no file can replace it. It is also
  // the single entry expected in the listing afterwards.
  fs::create_directories(file() / "inside");
  EXPECT_EQ(acquire_text(FrontendMode::Gui), "cannot create lock: Is a directory");
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"mode.lock"});  // temporary file removed
}

// Processes that start together from a free, a stale or an unreadable lock:
// exactly one gets it, every other one is refused naming the winner.
TEST_F(ModeLockTest, SimultaneousAcquisitionsHaveOneWinner) {
  constexpr int kProcesses = 8;
  const std::pair<const char*, std::string> starts[] = {
      {"Free", ""},
      {"Stale", fmt::format(R"({{"mode":"gui","pid":{},"started_at":1}})", dead_pid())},
      {"Unreadable", "garbage"},
  };
  for (const auto& [name, text] : starts) {
    SCOPED_TRACE(name);
    // Clears the previous round's lock, so "Free" starts without even the folder.
    fs::remove_all(dir());
    if (!text.empty()) write_file(text);

    // The starting gate. Each child blocks in read() until every write end is closed, so it first
    // closes its own inherited copy; otherwise it would wait for itself.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(std::make_unique<Child>([&] {
        ::close(go[1]);
        char c;
        while (::read(go[0], &c, 1) > 0) {
        }
        return acquire_text(FrontendMode::Cli);
      }));
    }
    ::close(go[1]);  // start them all
    ::close(go[0]);

    std::vector<std::string> reports;
    // All children are still alive here, including the winner. Had it ended, its lock would be
    // stale and a slower child could rightly take it as well.
    for (auto& child : children) reports.push_back(child->report());
    auto held = read_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(std::ranges::count(reports, "ok"), 1);
    // Ties the answers to the file: the pid recorded there must be the one that got "ok", and
    // every other child must have been refused with that same pid.
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i]->pid() == held->pid) {
        EXPECT_EQ(reports[i], "ok");
      } else {
        EXPECT_EQ(reports[i], refusal("Sonvex CLI", held->pid));
      }
    }
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"mode.lock"});
  }
}

}  // namespace
}  // namespace sonvex_core::mode_lock
