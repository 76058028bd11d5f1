#pragma once
// Awaiting a NamedThread's end from a coroutine.
//
//   auto audio = NamedThread::start("sonvex-audio", [state] { run_audio(state); });
//   auto exit = co_await with_timeout(3s, wait_exit(*audio));
//
// Thread: any; the signal may be awaited on any executor and outlives the handle.
#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-core/runtime/detail/awaitable.hpp"
#include "sonvex-core/runtime/oneshot.hpp"

namespace sonvex_core::runtime {

using sonvex_audio::thread::NamedThread;
using sonvex_audio::thread::ThreadExit;

// A signal that carries the exit once the body has ended, for a task that outlives
// the handle.
[[nodiscard]] OneshotReceiver<ThreadExit> exit_signal(const NamedThread& thread);
// Completes when the body has ended. Cancellable.
[[nodiscard]] asio::awaitable<ThreadExit> wait_exit(const NamedThread& thread);

}  // namespace sonvex_core::runtime
