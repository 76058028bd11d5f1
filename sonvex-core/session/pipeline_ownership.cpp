/*
 * Keeps the active-client slot and the reservation in step by changing both under the slot's lock.
 * A new phone enters through hand_over(), and release() or disconnect() empties the slot. Each
 * moves the old client into a local declared outside the lock, so that its destructor runs after
 * the lock is free.
 */
#include "sonvex-core/session/pipeline_ownership.hpp"

namespace sonvex_core::session {

PipelineOwnership::PipelineOwnership()
    : active_client_(std::make_shared<ActiveClientSlot>()),
      reservation_(std::make_shared<AudioReservation>()) {}

std::uint64_t PipelineOwnership::hand_over(runtime::AsyncLock turn, ActiveClient client,
                                           const PeerAddress& peer,
                                           std::optional<std::uint64_t> expected_stream,
                                           AudioPermit place, void (*registered)(void*),
                                           void* context, std::uint16_t peer_port) {
  // Declared before `replaced`, so it is destroyed after it and the turn ends last.
  const runtime::AsyncLock held = std::move(turn);
  std::optional<ActiveClient> replaced;
  std::uint64_t generation = 0;
  active_client_->with_lock([&](std::optional<ActiveClient>& slot) {
    replaced = std::exchange(slot, std::move(client));
    if (replaced) cut_off(*replaced);
    // Comes before the marker, which carries this generation. An expected stream 7 gives a marker
    // with Active and 7; none gives Reserved and 0.
    generation = reservation_->hand_over(peer, expected_stream, peer_port);
    place.send(NewStreamMarker{expected_stream ? Admission::Active : Admission::Reserved,
                               expected_stream.value_or(0), generation});
    registered(context);
  });
  return generation;  // drops the replaced client, then the turn
}

bool PipelineOwnership::is_active(const runtime::CancellationToken& token,
                                  std::uint64_t connection_id) const {
  if (token.is_cancelled()) return false;
  return active_client_->with_lock([&](const std::optional<ActiveClient>& client) {
    // Asked again under the lock, because cut_off() may have cancelled the token since the first
    // look.
    return !token.is_cancelled() && client && client->connection_id == connection_id;
  });
}

bool PipelineOwnership::release(std::uint64_t connection_id) {
  std::optional<ActiveClient> ours;
  active_client_->with_lock([&](std::optional<ActiveClient>& slot) {
    // If phone 6 has replaced phone 5, release(5) finds another id, returns false and leaves 6 its
    // reservation.
    if (slot && slot->connection_id == connection_id) {
      ours = std::exchange(slot, std::nullopt);
      reservation_->release();
    }
  });
  return ours.has_value();
}

void PipelineOwnership::disconnect() {
  std::optional<ActiveClient> taken;
  active_client_->with_lock([&](std::optional<ActiveClient>& client) {
    taken = std::exchange(client, std::nullopt);
    if (taken) cut_off(*taken);
    reservation_->release();
  });
}

void PipelineOwnership::cut_off(const ActiveClient& client) {
  client.token.cancel();
  client.socket.force_close();
}

}  // namespace sonvex_core::session
