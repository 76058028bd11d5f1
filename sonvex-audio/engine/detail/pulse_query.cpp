/*
 * Turns libpulse's asynchronous calls into blocking ones with a deadline. connect() starts the
 * connection, then pumps the loop through run_until() until the context is ready; later queries
 * pass their operation to complete(), which pumps the same loop until it ends. Replies are handled
 * only during those calls.
 */
#include "sonvex-audio/engine/detail/pulse_query.hpp"

#include <fmt/format.h>

namespace sonvex_audio::engine::detail {

DeviceError context_error(pa_context* context, DeviceErrorCode code) {
  const int err = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
  // A missing entity overrides the caller's code: passing Failed still yields NotFound.
  if (err == PA_ERR_NOENTITY) code = DeviceErrorCode::NotFound;
  return DeviceError{code, fmt::format("PulseAudio: {}", pa_strerror(err))};
}

DeviceError unavailable_error(pa_context* context) {
  const int err = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
  return DeviceError{DeviceErrorCode::ServerUnavailable,
                     fmt::format("PulseAudio server not available: {}", pa_strerror(err))};
}

std::expected<std::unique_ptr<QueryConnection>, DeviceError> QueryConnection::connect() {
  std::unique_ptr<QueryConnection> q(new QueryConnection);
  q->mainloop_.reset(pa_mainloop_new());
  if (!q->mainloop_) {
    return std::unexpected(DeviceError{DeviceErrorCode::Failed, "PulseAudio: out of memory"});
  }
  q->context_.reset(pa_context_new(pa_mainloop_get_api(q->mainloop_.get()), kClientName));
  if (!q->context_) {
    return std::unexpected(DeviceError{DeviceErrorCode::Failed, "PulseAudio: out of memory"});
  }
  if (pa_context_connect(q->context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(unavailable_error(q->context()));
  }
  const bool ready =
      q->run_until([ctx = q->context()] { return pa_context_get_state(ctx) == PA_CONTEXT_READY; },
                   kConnectTimeout);
  if (!ready) {
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(q->context()))) {
      return std::unexpected(DeviceError{DeviceErrorCode::ServerUnavailable,
                                         "PulseAudio server not available: timed out"});
    }
    return std::unexpected(unavailable_error(q->context()));
  }
  return q;
}

bool QueryConnection::run_until(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Testing done() first lets a condition that already holds succeed even with a zero timeout or a
  // failed context.
  while (!done()) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context()))) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The sleep limit is an int in microseconds: 3000 ms becomes 3,000,000, and timeouts must stay
    // under about 35 minutes to fit.
    if (pa_mainloop_prepare(mainloop_.get(), static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(mainloop_.get()) < 0) return false;
    if (pa_mainloop_dispatch(mainloop_.get()) < 0) return false;
  }
  return true;
}

// Takes over the caller's reference to the operation. Null, libpulse's answer when a request
// cannot be issued, counts as failure.
bool QueryConnection::complete(pa_operation* operation, std::chrono::milliseconds timeout) {
  if (!operation) return false;
  OperationPtr op(operation);
  const bool done = run_until(
      [o = op.get()] { return pa_operation_get_state(o) != PA_OPERATION_RUNNING; }, timeout);
  // Cancelling keeps the callback from firing later into data the caller may have released.
  if (!done) pa_operation_cancel(op.get());
  // An operation can also stop running by being cancelled, which is not success.
  return done && pa_operation_get_state(op.get()) == PA_OPERATION_DONE;
}

}  // namespace sonvex_audio::engine::detail
