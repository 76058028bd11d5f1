#include "sonvex-core/terminal/terminal_services.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-core/platform/notifications.hpp"
#include "sonvex-core/platform/url_opener.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::terminal {

// What the hotkey thread answers: success, or an error text. (A plain record:
// g++ 12 warns spuriously about std::expected inside std::optional.)
struct Answer {
  bool ok = true;
  std::string error;

  static Answer from(const std::expected<void, std::string>& result) {
    return result ? Answer{} : Answer{false, result.error()};
  }
  static Answer failure(std::string text) { return {false, std::move(text)}; }
  [[nodiscard]] std::expected<void, std::string> result() && {
    if (ok) return {};
    return std::unexpected(std::move(error));
  }
};

namespace detail {

// A value handed from one thread to another once. A sender dropped without
// sending closes it, so the receiver learns that the other side is gone.
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;  // guarded by mutex
  bool closed = false;     // guarded by mutex
};

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  ~OneShotSender() { close({}); }

  void send(T value) { close(std::move(value)); }

 private:
  void close(std::optional<T> value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->closed) state_->value = std::move(value);
      state_->closed = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  // The value, or nothing when the sender went away without sending.
  std::optional<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->closed; });
    return std::move(state_->value);
  }

 private:
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

struct HotkeyRequest {
  Hotkey hotkey;
  plugins::HotkeyCallback callback;
  OneShotSender<Answer> answer;
};

// Unbounded, first in first out. Closed for the receiver once every sender is
// gone and nothing is left; closed for senders once the receiver is gone.
struct RequestQueueState {
  std::mutex mutex;
  std::deque<HotkeyRequest> items;  // guarded by mutex
  std::size_t senders = 0;          // guarded by mutex
  bool receiver_alive = true;       // guarded by mutex
};

class HotkeyRequestSender {
 public:
  explicit HotkeyRequestSender(std::shared_ptr<RequestQueueState> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  HotkeyRequestSender(const HotkeyRequestSender& other) : HotkeyRequestSender(other.state_) {}
  HotkeyRequestSender& operator=(const HotkeyRequestSender&) = delete;
  ~HotkeyRequestSender() {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }

  // False when the hotkey thread is gone; the request is dropped then.
  bool send(HotkeyRequest request) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(request));
    return true;
  }

 private:
  std::shared_ptr<RequestQueueState> state_;
};

class HotkeyRequestReceiver {
 public:
  explicit HotkeyRequestReceiver(std::shared_ptr<RequestQueueState> state)
      : state_(std::move(state)) {}
  HotkeyRequestReceiver(HotkeyRequestReceiver&&) noexcept = default;
  HotkeyRequestReceiver& operator=(HotkeyRequestReceiver&&) = delete;
  ~HotkeyRequestReceiver() {
    if (!state_) return;
    std::deque<HotkeyRequest> dropped;  // their answers close outside the lock
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->items);
  }

  enum class Poll { Item, Empty, Closed };
  Poll try_receive(std::optional<HotkeyRequest>& out) {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      return Poll::Item;
    }
    return state_->senders == 0 ? Poll::Closed : Poll::Empty;
  }

 private:
  std::shared_ptr<RequestQueueState> state_;
};

}  // namespace detail

namespace {

auto& logger() {
  static auto log = sonvex_log::get("sonvex_core::terminal::terminal_services");
  return log;
}

using namespace std::chrono_literals;

constexpr auto kPumpPeriod = 10ms;
// One pump period and the release of the grabs; ample for a loaded machine.
constexpr auto kHotkeyThreadEnd = 5s;

// The hotkey thread's own state.
struct Pump {
  const void* owner;  // the services object, compared only
  HotkeyManager& manager;
  std::unordered_map<std::uint32_t, plugins::HotkeyCallback> callbacks;
};

// Set on the hotkey thread while its loop runs, so that a registration from a
// callback is served in place instead of waiting on its own thread.
thread_local Pump* current_pump = nullptr;

std::expected<void, std::string> serve(Pump& pump, const Hotkey& hotkey,
                                       plugins::HotkeyCallback callback) {
  auto registered = pump.manager.register_hotkey(hotkey);
  if (!registered) {
    return std::unexpected(fmt::format("hotkey register failed: {}", registered.error()));
  }
  pump.callbacks.insert_or_assign(hotkey.id, std::move(callback));
  return {};
}

void run_hotkey_pump(const HotkeyManagerFactory& factory, const void* owner,
                     detail::OneShotSender<Answer> startup,
                     detail::HotkeyRequestReceiver requests) {
  if (!factory) {
    startup.send(Answer::failure("hotkey manager init failed: no hotkey facility"));
    return;
  }
  auto manager = factory();
  if (!manager) {
    startup.send(Answer::failure(fmt::format("hotkey manager init failed: {}", manager.error())));
    return;
  }
  startup.send(Answer{});
  {
    Pump pump{owner, **manager, {}};
    current_pump = &pump;
    std::vector<HotkeyEvent> events;
    while (true) {
      events.clear();
      pump.manager.poll(events);
      std::optional<detail::HotkeyRequest> request;
      auto polled = requests.try_receive(request);
      if (polled == detail::HotkeyRequestReceiver::Poll::Closed) break;
      if (request) {
        request->answer.send(
            Answer::from(serve(pump, request->hotkey, std::move(request->callback))));
      }
      for (const auto& event : events) {
        if (!event.pressed || pump.callbacks.empty()) continue;
        auto found = pump.callbacks.find(event.id);
        if (found == pump.callbacks.end() || !found->second || !*found->second) continue;
        // A failing callback must not end the hotkeys of every plugin.
        try {
          (*found->second)("");
        } catch (const std::exception& e) {
          logger()->warn("[Hotkey] callback for hotkey {} failed: {}", event.id, e.what());
        } catch (...) {
          logger()->warn("[Hotkey] callback for hotkey {} failed", event.id);
        }
      }
      std::this_thread::sleep_for(kPumpPeriod);
    }
    current_pump = nullptr;
  }  // the callbacks go first, then the manager with its grabs
}

}  // namespace

TerminalPlatform TerminalPlatform::system() {
  return {platform::open_url, platform::show_notification, make_system_hotkey_manager};
}

TerminalFrontendServices::TerminalFrontendServices()
    : TerminalFrontendServices(TerminalPlatform::system()) {}

TerminalFrontendServices::TerminalFrontendServices(TerminalPlatform platform)
    : platform_(std::move(platform)) {}

TerminalFrontendServices::~TerminalFrontendServices() {
  std::lock_guard lock(hotkey_mutex_);
  hotkey_requests_.reset();  // the thread sees its queue closed and ends
  // Dropped from one of its own callbacks, the thread ends by itself after this returns.
  if (hotkey_thread_.joinable() && !(current_pump && current_pump->owner == this)) {
    if (!hotkey_thread_.join_for(kHotkeyThreadEnd)) {
      logger()->warn("[Hotkey] the hotkey thread did not end within {} s; left to end by itself",
                     std::chrono::duration_cast<std::chrono::seconds>(kHotkeyThreadEnd).count());
    }
  }
}

std::expected<void, std::string> TerminalFrontendServices::open_url(std::string_view url) {
  if (!platform_.open_url) return std::unexpected(std::string("open_url: no URL opener"));
  if (auto opened = platform_.open_url(url); !opened) {
    return std::unexpected(fmt::format("open_url: {}", opened.error()));
  }
  return {};
}

std::expected<void, std::string> TerminalFrontendServices::notify(std::string_view title,
                                                                  std::string_view body) {
  if (!platform_.notify) return std::unexpected(std::string("notify: no notification service"));
  if (auto shown = platform_.notify(title, body); !shown) {
    return std::unexpected(fmt::format("notify: {}", shown.error()));
  }
  return {};
}

std::expected<void, std::string> TerminalFrontendServices::register_hotkey(
    std::string_view shortcut, plugins::HotkeyCallback callback) {
  auto hotkey = parse_hotkey(shortcut);
  if (!hotkey) return std::unexpected(fmt::format("invalid hotkey: {}", hotkey.error()));
  if (current_pump && current_pump->owner == this) {
    return serve(*current_pump, *hotkey, std::move(callback));
  }

  std::optional<detail::HotkeyRequestSender> sender;
  {
    std::lock_guard lock(hotkey_mutex_);
    if (!hotkey_requests_) {
      auto queue = std::make_shared<detail::RequestQueueState>();
      auto first_sender = std::make_unique<detail::HotkeyRequestSender>(queue);
      auto [startup_tx, startup_rx] = detail::make_one_shot<Answer>();
      // The thread's catch-all logs a dying body; senders and waiting callers then see
      // the thread as exited.
      auto thread = sonvex_audio::thread::NamedThread::start(
          "sonvex-hotkeys", [factory = platform_.hotkeys, owner = static_cast<const void*>(this),
                             startup = std::move(startup_tx),
                             requests = detail::HotkeyRequestReceiver(queue)]() mutable {
            run_hotkey_pump(factory, owner, std::move(startup), std::move(requests));
          });
      if (!thread) return std::unexpected(fmt::format("spawn hotkey thread: {}", thread.error()));
      auto started = startup_rx.wait();
      if (!started) return std::unexpected(std::string("hotkey thread exited during startup"));
      if (!started->ok) return std::unexpected(std::move(started->error));
      hotkey_requests_ = std::move(first_sender);
      hotkey_thread_ = std::move(*thread);
    }
    sender.emplace(*hotkey_requests_);
  }

  auto [answer_tx, answer_rx] = detail::make_one_shot<Answer>();
  if (!sender->send({std::move(*hotkey), std::move(callback), std::move(answer_tx)})) {
    return std::unexpected(std::string("hotkey thread exited"));
  }
  sender.reset();
  auto answer = answer_rx.wait();
  if (!answer) return std::unexpected(std::string("hotkey thread exited"));
  return std::move(*answer).result();
}

std::expected<void, std::string> TerminalFrontendServices::open_window(std::string_view plugin_id,
                                                                       std::string_view,
                                                                       std::string_view) {
  return std::unexpected(fmt::format(
      "plugin {} requested a panel window, which terminal frontends cannot show", plugin_id));
}

}  // namespace sonvex_core::terminal
