#pragma once
// The active-client slot: the one TCP phone that owns the audio pipeline, with what
// other tasks need to reach it (its control channel) or cut it off (its token and
// socket). A newer phone replaces it; a stop or the connection's end empties it.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/runtime/locked.hpp"
#include "sonvex-core/session/client_platform.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::session {

// Sending end of a connection's control channel (capacity 100).
using ControlSender = runtime::Sender<sonvex_protocol::MessageWrapper>;

// A shared handle to an accepted socket, so that another task or thread can shut it
// down in both directions while the owning connection keeps reading and writing.
// The owner calls release() before it closes the socket: a later force_close() then
// does nothing, so it can never reach a descriptor number reused by a newer socket.
// Thread: any. Owns: nothing; the connection owns the socket.
class SocketHandle {
 public:
  // An empty handle: force_close() does nothing.
  SocketHandle() = default;
  explicit SocketHandle(int native_fd) : state_(std::make_shared<State>(native_fd)) {}

  // Shuts the socket down (reads and writes) unless it has been released.
  void force_close() const noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
  }
  // The socket is about to close; from now on force_close() does nothing.
  void release() const noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->fd = -1;
  }
  [[nodiscard]] bool is_open() const noexcept {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->fd >= 0;
  }
  // Handles made from the same SocketHandle (copies) refer to one socket.
  [[nodiscard]] bool same_socket(const SocketHandle& other) const noexcept {
    return state_ && state_ == other.state_;
  }

 private:
  struct State {
    explicit State(int native_fd) : fd(native_fd) {}
    std::mutex mutex;
    int fd;  // guarded by mutex; -1 once released
  };
  std::shared_ptr<State> state_;
};

// The phone that owns the audio pipeline, fields in this order.
struct ActiveClient {
  ControlSender control;             // the phone's control channel
  runtime::CancellationToken token;  // the connection's own token, not the session's
  SocketHandle socket;               // for a forced shut-down
  std::uint64_t connection_id = 0;   // process-wide, from 1, never reused
  ClientPlatform platform = ClientPlatform::Unknown;
};

// Empty: no TCP phone is active. Short holds only, never across an await; plain
// threads (the mute synchronisation) lock it too. Written only by PipelineOwnership.
using ActiveClientSlot =
    runtime::Locked<std::optional<ActiveClient>, runtime::LockRank::ActiveClient>;

}  // namespace sonvex_core::session
