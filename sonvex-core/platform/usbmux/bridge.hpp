#pragma once
// iPhones on USB reach the audio server through the usbmux daemon: the watch task
// polls the daemon's device list and starts one relay per attached phone; a relay
// opens a tunnel to the phone's port (the same number as the server's TCP port)
// and copies bytes both ways between it and the server's own listener on
// 127.0.0.1, so the phone's app speaks the ordinary protocol.
//
//   auto watch = runtime::spawn(io, usbmux::watch_task(session, 8554));
//   session.cancel();   // the watch task and every relay end
//
// A daemon that cannot be reached, or answers out of protocol, is reported once
// per streak of failed listings ("[USB] usbmuxd unavailable, …"); polling goes on.
// A relay ends when its phone's tunnel or the local connection ends, or at the
// token; the next listing then starts a new one for a phone still listed.
//
// Thread: runtime tasks; the daemon requests run on the runtime's blocking pool.
// Log target: sonvex_core::platform::usbmux.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>

#include "sonvex-core/platform/usbmux/message.hpp"
#include "sonvex-core/runtime/cancellation_token.hpp"
#include "sonvex-core/runtime/locked.hpp"

namespace sonvex_core::platform::usbmux {

// The phones that have a relay now; the watch task inserts, each relay removes its
// own number when it ends.
using AttachedSet = runtime::Locked<std::set<DeviceNumber>, runtime::LockRank::Leaf>;

inline constexpr std::chrono::milliseconds kPollPeriod{1000};

// Ends when the token is cancelled, after its relays have ended (they share the
// token). The period is kPollPeriod in the product.
[[nodiscard]] boost::asio::awaitable<void> watch_task(
    runtime::CancellationToken token, std::uint16_t port,
    std::chrono::milliseconds poll_period = kPollPeriod);

// One phone's relay; removes the number from the set when it ends, however it ends.
// A refused tunnel (the phone's app is not listening yet) ends it silently, a
// failed one with a debug line; a relay that ends by the token says nothing.
[[nodiscard]] boost::asio::awaitable<void> relay_task(DeviceNumber device, std::uint16_t port,
                                                      std::shared_ptr<AttachedSet> attached,
                                                      runtime::CancellationToken token);

}  // namespace sonvex_core::platform::usbmux
