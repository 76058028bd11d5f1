#pragma once
// What the transports send the audio thread through the audio channel: admitted
// packets, and the marker that starts each stream.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::session {

inline constexpr std::size_t kAudioChannelCapacity = 128;

// Which packets a stream admits: none; the first claiming packet (sequence
// number 0 to 4, FEC sequence number 0 or less), after which only its session
// id; or only the packets of one session id.
enum class Admission { Free, Reserved, Active };

// One admitted audio packet. generation: the reservation generation it was admitted
// under (TCP, UDP) or the browser session's client id.
struct AudioPacketInput {
  sonvex_protocol::AudioPacketMessageOrdered packet;
  std::uint64_t generation = 0;
};

// Starts a stream; always sent before the packets it introduces. generation: the one
// those packets carry.
struct NewStreamMarker {
  // Reserved: a phone that sent no ConnectMessage (the first claiming packet takes the
  // stream); Active: only the packets of session_id.
  Admission admission = Admission::Free;
  std::uint64_t session_id = 0;  // meaningful with Active
  std::uint64_t generation = 0;
};

using AudioPipelineInput = std::variant<AudioPacketInput, NewStreamMarker>;
using AudioSender = runtime::Sender<AudioPipelineInput>;
using AudioReceiver = runtime::Receiver<AudioPipelineInput>;

}  // namespace sonvex_core::session
