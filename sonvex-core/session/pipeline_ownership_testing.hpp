#pragma once
// Test helper: a phone takes the audio pipeline the way a TCP connection does (its turn,
// a place in the audio channel, the hand-over), without a socket.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "sonvex-core/session/pipeline_ownership.hpp"

namespace sonvex_core::session::testing {

// The generation of the hand-over; its new-stream marker is queued in the channel.
// The ActiveClient gets `token` and `socket`.
inline boost::asio::awaitable<std::uint64_t> hand_over_to(
    std::shared_ptr<PipelineOwnership> ownership, AudioSender audio, PeerAddress peer,
    std::optional<std::uint64_t> expected_stream, std::uint64_t connection_id,
    runtime::CancellationToken token = {}, SocketHandle socket = {}) {
  auto turn = co_await ownership->wait_for_turn();
  auto place = co_await audio.reserve();
  if (!place) throw std::runtime_error("the audio channel is closed");
  co_return ownership->hand_over(
      std::move(turn), ActiveClient{{}, std::move(token), std::move(socket), connection_id, {}},
      peer, expected_stream, std::move(*place), [] {});
}

}  // namespace sonvex_core::session::testing
