#pragma once
// Who owns the audio pipeline: the hand-over lock, the active TCP phone and the audio
// reservation. Their lock order (hand-over, active client, reservation write) lives
// here and nowhere else; callers say what they do, never which lock they take.
//
// "Who may stream now" is the reservation's to say (AudioReservation: which peer and
// stream, under which generation). The other names are not that question again but
// its other sides, so they stay apart: the active client (ActiveClient) is the phone's
// control channel, token and socket, which a mute or a stop must reach, not the audio
// admission; an admission (session::Admission, carried by the new-stream marker) is
// what the jitter buffer lets in for one stream on the audio thread, which reads no
// lock and knows no peer address (the reservation's state for a phone, Active for each
// browser client, which has no reservation); and PipelineOwnership is what keeps the
// first two in step with each other and with the marker.
//
//   auto turn = co_await ownership.wait_for_turn();   // phones hand over one at a time
//   ... reserve a place in the audio channel, within its deadline ...
//   ownership.hand_over(std::move(turn), client, peer, expected_stream, std::move(place),
//                       [&] { /* register the phone's channel */ });
//   ownership.accept_packet(peer, packet);            // every TCP and UDP audio packet
//   if (ownership.release(connection_id)) { /* announce the disconnection */ }
//   ownership.disconnect();                           // a server stop
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "sonvex-core/runtime/async_mutex.hpp"
#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/session/active_client.hpp"
#include "sonvex-core/session/audio_input.hpp"
#include "sonvex-core/session/reservation.hpp"

namespace sonvex_core::session {

// One reserved place in the audio channel.
using AudioPermit = runtime::Permit<AudioPipelineInput>;

// One per server state.
// Thread: any; wait_for_turn() in coroutines. Apart from the turn, every lock is held
// only inside one call.
// Owns: the hand-over lock, the active-client slot and the reservation; the last two
// are shared with the mute operations (active_client()) and the audio thread
// (reservation(), read only).
class PipelineOwnership {
 public:
  // An empty slot and a Free reservation.
  PipelineOwnership();
  PipelineOwnership(const PipelineOwnership&) = delete;
  PipelineOwnership& operator=(const PipelineOwnership&) = delete;

  // Waits for the hand-over lock; the turn holds it until hand_over() or its end.
  // Cancellable. Concurrent phones thus hand over one after the other, the later winning.
  [[nodiscard]] runtime::asio::awaitable<runtime::AsyncLock> wait_for_turn() const {
    return handover_.lock();
  }

  // The newest phone takes the pipeline, under the active-client lock: `client` replaces
  // the active one, whose token is cancelled and socket shut down; the reservation gets
  // a fresh generation for `peer` (Active for expected_stream, else Reserved); the
  // new-stream marker goes through `place`; then `registered()` runs, still under the
  // lock (it registers the phone's channel, a higher-ranked lock). The replaced client is
  // dropped after the lock, the turn last. Returns the generation.
  // `turn` must come from this object's wait_for_turn().
  template <std::invocable<> Registered>
  std::uint64_t hand_over(runtime::AsyncLock turn, ActiveClient client, const PeerAddress& peer,
                          std::optional<std::uint64_t> expected_stream, AudioPermit place,
                          Registered&& registered, std::uint16_t peer_port = 0) {
    using Fn = std::remove_reference_t<Registered>;
    return hand_over(
        std::move(turn), std::move(client), peer, expected_stream, std::move(place),
        [](void* fn) { (*static_cast<Fn*>(fn))(); },
        const_cast<void*>(static_cast<const void*>(std::addressof(registered))), peer_port);
  }

  // The generation under which the packet may enter the pipeline, else nothing (drop it).
  // Takes only the reservation's lock; see AudioReservation::accept_packet.
  [[nodiscard]] std::optional<std::uint64_t> accept_packet(const PeerAddress& peer,
                                                           const Packet& packet) {
    return reservation_->accept_packet(peer, packet);
  }

  // Whether the connection still owns the pipeline: its token not cancelled and the slot
  // holding its connection id.
  [[nodiscard]] bool is_active(const runtime::CancellationToken& token,
                               std::uint64_t connection_id) const;

  // Runs fn under the active-client lock if the connection still owns the pipeline, as
  // is_active() decides; whether it ran. fn is short and takes no lock of lower rank.
  template <std::invocable<> Fn>
  bool if_active(const runtime::CancellationToken& token, std::uint64_t connection_id, Fn&& fn) {
    if (token.is_cancelled()) return false;
    return active_client_->with_lock([&](const std::optional<ActiveClient>& slot) {
      if (token.is_cancelled() || !slot || slot->connection_id != connection_id) return false;
      std::forward<Fn>(fn)();
      return true;
    });
  }

  // A connection's end: if it is still the active client, empties the slot and writes
  // Free, under the slot's lock, so a newer phone's reservation is never freed. Whether
  // it was the active client (then the caller announces the disconnection).
  bool release(std::uint64_t connection_id);

  // Cuts the active phone off: empties the slot, cancels the connection's token, shuts its
  // socket down and writes Free (also when no phone was active), all under the slot's
  // lock. The connection then finds the slot empty and announces nothing.
  void disconnect();

  // For the mute operations, which lock the slot alone to reach the phone's channel.
  [[nodiscard]] const std::shared_ptr<ActiveClientSlot>& active_client() const {
    return active_client_;
  }
  // For the audio thread, which only looks whether a phone holds the pipeline.
  [[nodiscard]] std::shared_ptr<const AudioReservation> reservation() const { return reservation_; }

 private:
  // The hand-over with `registered` called as registered(context): no allocation, and
  // the body stays out of the callers' coroutine frames.
  std::uint64_t hand_over(runtime::AsyncLock turn, ActiveClient client, const PeerAddress& peer,
                          std::optional<std::uint64_t> expected_stream, AudioPermit place,
                          void (*registered)(void*), void* context, std::uint16_t peer_port);

  // Cancels and shuts down a replaced or disconnected client; under the slot's lock, so
  // the socket cannot have been closed and its descriptor reused meanwhile.
  static void cut_off(const ActiveClient& client);

  runtime::AsyncMutex handover_;
  const std::shared_ptr<ActiveClientSlot> active_client_;
  const std::shared_ptr<AudioReservation> reservation_;
};

}  // namespace sonvex_core::session
