#include "sonvex-core/server/lifecycle.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <memory>

#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/runtime/timeout.hpp"

namespace sonvex_core::server {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::expected<void, std::string>> join_audio_thread(
    std::shared_ptr<runtime::NamedThread> thread) {
  const auto exit = co_await runtime::wait_exit(*thread);
  // The body has returned; the join itself takes no time, but it is a blocking call.
  // A named callable: g++ 12 destroys a temporary with captures in a co_await
  // expression twice.
  auto join = [thread] { (void)thread->join(); };
  co_await runtime::run_blocking(std::move(join));
  if (exit == runtime::ThreadExit::Panicked) {
    co_return std::unexpected(std::string(kAudioPanickedText));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> await_audio_cleanup(
    Lifecycle& lifecycle, std::chrono::steady_clock::duration limit) {
  auto taken = std::exchange(lifecycle.audio, std::monostate{});
  if (auto* thread = std::get_if<runtime::NamedThread>(&taken)) {
    auto* rt = runtime::Runtime::current();
    auto shared = std::make_shared<runtime::NamedThread>(std::move(*thread));
    lifecycle.audio = runtime::spawn(rt ? rt->executor() : co_await asio::this_coro::executor,
                                     join_audio_thread(std::move(shared)));
  }
  // A pending clean-up of an earlier stop goes on unobserved; it is not kept.
  auto* cleanup = std::get_if<AudioCleanup>(&lifecycle.audio);
  if (!cleanup) {
    lifecycle.state = LifecycleState::Stopped;
    co_return std::expected<void, std::string>{};
  }
  auto ended = co_await runtime::with_timeout(limit, cleanup->wait());
  if (!ended) {
    lifecycle.state = LifecycleState::StoppingResidual;
    co_return std::unexpected(std::string(kResidualCleanupText));
  }
  if (!*ended)
    co_return std::unexpected(fmt::format("Audio cleanup task failed: {}", ended->error()));
  lifecycle.audio = std::monostate{};
  lifecycle.state = LifecycleState::Stopped;
  co_return std::move(**ended);
}

}  // namespace sonvex_core::server
