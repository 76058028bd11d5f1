/*
 * Checks the terminal services through a fake platform, then checks their hotkeys again on a real
 * X server. A registration makes the platform's hotkey factory build a manager, which is then
 * polled for events; the test holds the other end of the same FakeSystem, queueing presses and
 * reading counters. Callbacks run asynchronously, so tests wait with a time limit for an effect.
 * To show that something did not happen, they first wait for a sign that the events were handled.
 */
#include "sonvex-core/terminal/terminal_services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "sonvex-core/terminal/counted_hotkey_manager_testing.hpp"
#include "sonvex-core/testing/private_display.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::terminal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The predicate is tested before the deadline, so a condition that already holds returns without
// sleeping, and one that turns true during the last sleep still counts. It runs many times, so it
// must tolerate repetition and read shared state through atomics or a lock.
template <class Pred>
bool eventually(Pred pred, Clock::duration limit = 5s) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A hotkey facility the test drives: it records registrations, hands out the
// events the test queues, and notes when the hotkey thread destroys it.
struct FakeSystem {
  std::mutex mutex;
  std::vector<HotkeyEvent> pending;  // guarded by mutex
  // Not guarded: a test may change it only while no manager is being created.
  std::optional<std::string> init_error;
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> registered{0};

  void press(std::uint32_t id) {
    std::lock_guard lock(mutex);
    pending.push_back({id, true});
  }
  void release(std::uint32_t id) {
    std::lock_guard lock(mutex);
    pending.push_back({id, false});
  }
  // True as soon as poll() has taken the batch, which is before the callbacks for those events
  // have necessarily run.
  bool drained() {
    std::lock_guard lock(mutex);
    return pending.empty();
  }
};

class FakeManager final : public HotkeyManager {
 public:
  explicit FakeManager(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  ~FakeManager() override { ++system_->destroyed; }
  std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override {
    // Duplicates are found by id, not by spelling, so two spellings that parse to the same id
    // collide.
    if (!ids_.insert(hotkey.id).second) {
      return std::unexpected(std::string("the combination is already registered"));
    }
    ++system_->registered;
    return {};
  }
  void poll(std::vector<HotkeyEvent>& events) override {
    // Copying and clearing under one lock means a press queued meanwhile lands in this batch or
    // the next, neither lost nor delivered twice.
    std::lock_guard lock(system_->mutex);
    events.insert(events.end(), system_->pending.begin(), system_->pending.end());
    system_->pending.clear();
  }

 private:
  std::shared_ptr<FakeSystem> system_;
  std::set<std::uint32_t> ids_;
};

// The fake system is shared with the hotkey thread, which may outlive a test.
TerminalPlatform fake_platform(const std::shared_ptr<FakeSystem>& system) {
  TerminalPlatform platform;
  platform.open_url = [](std::string_view url) -> std::expected<void, std::string> {
    if (url == "https://ok.example") return {};
    return std::unexpected(std::string("xdg-open not found"));
  };
  platform.notify = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no session bus"));
  };
  platform.hotkeys = [system]() -> std::expected<std::unique_ptr<HotkeyManager>, std::string> {
    // Counted before the error check, so a failed start raises created although no manager exists
    // to raise destroyed later; failed_starts makes up the difference.
    ++system->created;
    if (system->init_error) return std::unexpected(*system->init_error);
    return std::make_unique<FakeManager>(system);
  };
  return platform;
}

struct Counter {
  std::atomic<int> calls{0};
  // The callback keeps a bare pointer to this Counter, which must therefore outlive every call.
  plugins::HotkeyCallback callback() {
    return std::make_shared<const std::function<void(std::string_view)>>(
        [this](std::string_view) { ++calls; });
  }
};

// Ends every test by dropping the services and waiting for the hotkey thread
// to finish, so no callback outlives the counters it counts with.
class TerminalServices : public ::testing::Test {
 protected:
  void TearDown() override {
    services.reset();
    // With one failed start and one successful retry, created is 2 and failed_starts 1, so this
    // waits for destroyed to reach 1. A test that registered nothing passes at once with 0 == 0.
    EXPECT_TRUE(eventually([&] { return system->destroyed == system->created - failed_starts; }));
  }
  // Dereferences the parse result unchecked, so the shortcut must be valid.
  std::uint32_t id(std::string_view shortcut) { return parse_hotkey(shortcut)->id; }

  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  int failed_starts = 0;
  Counter first;
  Counter second;
  // Declared after system because its initializer passes that pointer on; an optional lets a test
  // destroy the services early.
  std::optional<TerminalFrontendServices> services{std::in_place, fake_platform(system)};
};

TEST_F(TerminalServices, WrapPlatformErrorsAndRefusePanels) {
  EXPECT_TRUE(services->open_url("https://ok.example"));
  EXPECT_EQ(services->open_url("https://x.example").error(), "open_url: xdg-open not found");
  EXPECT_EQ(services->notify("t", "b").error(), "notify: no session bus");
  for (auto plugin : {"com.example.meter", "x"}) {
    EXPECT_EQ(
        services->open_window(plugin, "panel", "Title").error(),
        fmt::format("plugin {} requested a panel window, which terminal frontends cannot show",
                    plugin));
  }
  EXPECT_EQ(system->created, 0) << "no hotkey thread without a registration";
}

TEST_F(TerminalServices, InvalidShortcutNeverStartsTheThread) {
  auto got = services->register_hotkey("K+Ctrl", first.callback());
  ASSERT_FALSE(got);
  // Only the prefix is fixed; the parser's own reason follows it.
  EXPECT_TRUE(got.error().starts_with("invalid hotkey: \"K+Ctrl\": ")) << got.error();
  EXPECT_EQ(system->created, 0);
}

TEST_F(TerminalServices, PressCallsTheCallbackOnceAndReleaseNothing) {
  ASSERT_TRUE(services->register_hotkey("Ctrl+Shift+K", first.callback()));
  system->press(id("Ctrl+Shift+K"));
  ASSERT_TRUE(eventually([&] { return first.calls == 1; }));
  system->release(id("Ctrl+Shift+K"));
  system->press(id("Ctrl+L"));  // not registered
  ASSERT_TRUE(eventually([&] { return system->drained(); }));
  // An answer comes after a whole loop pass, so the events above are handled.
  ASSERT_TRUE(services->register_hotkey("F5", second.callback()));
  EXPECT_EQ(first.calls, 1);
}

TEST_F(TerminalServices, SecondRegistrationOfACombinationFailsAndTheFirstKeepsFiring) {
  ASSERT_TRUE(services->register_hotkey("Ctrl+Shift+K", first.callback()));
  // Other order, other case and "control" for "Ctrl", yet the same combination.
  auto again = services->register_hotkey("shift+control+k", second.callback());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "hotkey register failed: the combination is already registered");
  system->press(id("Ctrl+Shift+K"));
  ASSERT_TRUE(eventually([&] { return first.calls == 1; }));
  EXPECT_EQ(second.calls, 0);
}

TEST_F(TerminalServices, ConcurrentFirstRegistrationsStartOneThread) {
  std::vector<std::thread> plugins;
  std::atomic<int> ok{0};
  for (auto shortcut : {"Ctrl+1", "Ctrl+2", "Ctrl+3", "Ctrl+4"}) {
    // The shortcut is captured by value because the loop variable changes while the threads run;
    // the rest outlives the joins below.
    plugins.emplace_back([&, shortcut] {
      if (services->register_hotkey(shortcut, first.callback())) ++ok;
    });
  }
  for (auto& t : plugins) t.join();
  EXPECT_EQ(ok, 4);
  // One creation with four registrations shows that the racing calls all ended up at the same
  // manager.
  EXPECT_EQ(system->created, 1);
  EXPECT_EQ(system->registered, 4);
}

TEST_F(TerminalServices, FailedStartLeavesNothingAndTheNextCallRetries) {
  system->init_error = "no X display (DISPLAY is not set)";
  auto got = services->register_hotkey("Ctrl+K", first.callback());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "hotkey manager init failed: no X display (DISPLAY is not set)");
  failed_starts = 1;
  // Cleared only after the first call has returned its error, since the factory reads this field
  // without a lock.
  system->init_error.reset();
  EXPECT_TRUE(services->register_hotkey("Ctrl+K", first.callback()));
  EXPECT_EQ(system->created, 2);
}

TEST_F(TerminalServices, CallbackMayRegisterAnotherHotkey) {
  std::atomic<bool> answered{false};
  std::string error;
  auto outer = std::make_shared<const std::function<void(std::string_view)>>([&](std::string_view) {
    // Registers from inside a running callback. If the answer had to come from a thread that is
    // busy with this callback, answered would stay false and the wait below would time out.
    auto got = services->register_hotkey("Ctrl+L", second.callback());
    if (!got) error = got.error();
    // Set last: the atomic store publishes error, so the test can read the plain string once it
    // sees true.
    answered = true;
  });
  ASSERT_TRUE(services->register_hotkey("Ctrl+K", outer));
  system->press(id("Ctrl+K"));
  ASSERT_TRUE(eventually([&] { return answered.load(); }));
  EXPECT_EQ(error, "");
  system->press(id("Ctrl+L"));
  EXPECT_TRUE(eventually([&] { return second.calls == 1; }));
}

TEST_F(TerminalServices, DroppingTheServicesEndsTheThread) {
  auto callback = first.callback();
  // A weak pointer observes the callback without keeping it alive; the only strong one is moved
  // into the services, so expired() shows that they let go of it.
  std::weak_ptr<const std::function<void(std::string_view)>> held = callback;
  ASSERT_TRUE(services->register_hotkey("Ctrl+K", std::move(callback)));
  services.reset();
  // The thread drops the callbacks before the facility, so once the facility
  // is gone no callback can run any more.
  ASSERT_TRUE(eventually([&] { return system->destroyed == 1; }));
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(first.calls, 0);
}

// The real X11 facility against a private X server, pressed by xdotool.
class X11Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.available()) GTEST_SKIP() << testing::PrivateDisplay::why();
    // The readiness probe opens a real manager and drops it again, repeated until the server
    // accepts the connection.
    ASSERT_TRUE(display_.start([] { return make_system_hotkey_manager().has_value(); }))
        << "Xvfb did not come up";
  }
  // A failed assertion here leaves only this helper, not the calling test, but still marks the
  // test as failed.
  void press(const std::string& keys) { ASSERT_TRUE(display_.press(keys)); }

  testing::PrivateDisplay display_;
};

TEST_F(X11Hotkeys, GrabbedCombinationFiresOncePerPress) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto platform = TerminalPlatform::system();
  // Each services object calls this factory for itself, so the two below hold separate X
  // connections.
  platform.hotkeys = [live]() -> std::expected<std::unique_ptr<HotkeyManager>, std::string> {
    auto manager = make_system_hotkey_manager();
    if (!manager) return std::unexpected(manager.error());
    return std::make_unique<CountedManager>(std::move(*manager), live);
  };
  Counter counter;
  {
    TerminalFrontendServices services(platform);
    auto registered = services.register_hotkey("Ctrl+Shift+K", counter.callback());
    ASSERT_TRUE(registered) << registered.error();
    press("ctrl+shift+k");
    ASSERT_TRUE(eventually([&] { return counter.calls == 1; }));
    // The grabs cover Ctrl+Shift with any NumLock or CapsLock state, so this press matches none of
    // them.
    press("ctrl+k");  // other modifiers: not this hotkey
    press("ctrl+shift+k");
    ASSERT_TRUE(eventually([&] { return counter.calls == 2; }));

    // Refused from the manager's own table of grabs, without asking the X server.
    auto again = services.register_hotkey("Ctrl+Shift+K", Counter().callback());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "hotkey register failed: the combination is already registered");

    // Another X client (another program, as far as the server knows).
    TerminalFrontendServices other(platform);
    // The second manager's table is empty, so it does try the grab; the server answers BadAccess,
    // which gives the different text below.
    auto taken = other.register_hotkey("Ctrl+Shift+K", Counter().callback());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "hotkey register failed: the combination is taken by another program");
  }
  // The fixture stops the X server after the test body, so wait here until no counted manager is
  // left.
  EXPECT_TRUE(eventually([&] { return live->load() == 0; }));
}

TEST(X11HotkeysWithoutDisplay, FailToStartWithTheManagersText) {
  // Must stay in scope during the registration, because DISPLAY is read when the manager is made;
  // the old value returns at the end of the test.
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  TerminalFrontendServices services;
  auto got = services.register_hotkey("Ctrl+K", Counter().callback());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "hotkey manager init failed: no X display (DISPLAY is not set)");
}

}  // namespace
}  // namespace sonvex_core::terminal
