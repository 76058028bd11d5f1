#pragma once
// The places of one listener's connections: at most `total` at once, and at most
// `per_source` from one source, so that one peer on the network cannot take every
// place and shut the others out. A source is an IPv4 address, or the /64 network of an
// IPv6 address (a host picks freely among the addresses of its network); an
// IPv4-mapped IPv6 address counts as the IPv4 address.
//
//   auto place = admission.try_admit(peer.address());
//   if (!place) { refuse(place.error()); return; }
//   serve(std::move(*place), ...);   // the place returns when the connection ends
//
// When every place is taken, a newcomer may take a pending place: the place is freed at
// once and its `evict` callback cancels its connection. A place is pending from its
// admission with a callback until settle() (its connection finished its set-up). The
// rule keeps a peer on a slow link in, however many addresses attack at once:
// - a place younger than `protect_for` is never taken, so every newcomer, a phone on
//   a 200 ms Wi-Fi round trip included, has that long to finish its set-up;
// - the victim is the oldest place old enough of the heaviest source that holds more
//   places than the newcomer's: a source never takes its own or a lighter source's;
// - a source is barred for `bar_for` when its pending place is taken, or ends after
//   `protect_for` without its set-up done (an idle socket timed out), unless the place
//   was proven (prove(): a step no idle socket makes, such as a finished TLS
//   handshake); and for `protect_for` whenever it is refused for want of a place,
//   counted from each refusal;
// - a barred source is refused any place, free or not.
// So an evicted or idle peer that reconnects at once keeps itself out instead of
// taking the next place in turn: no chain of evictions runs through the places, and
// the old places and the free ones stay for a newcomer that is not one of the
// attackers. A client that retries a refusal after a second is a newcomer again.
// A newcomer without a callback is neither barred nor kept out by a bar, and its place
// is never taken. 127.0.0.1 and ::1, where the USB bridges connect
// from, are never barred. The bars are kept in a table of at most 4 × `total` (at
// least 256) sources; an attacker with more addresses than that gets back the bars
// that fall out of it.
//
// Thread: any. Owns: the counts, shared with the places, which may outlive it.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

namespace sonvex_core::transport {

// The source a peer address counts against (see above).
struct Source {
  bool v6 = false;
  std::uint64_t bits = 0;  // the IPv4 address, or the IPv6 network's first 64 bits
  bool operator==(const Source&) const = default;
};
[[nodiscard]] Source source_of(const boost::asio::ip::address& peer);

// How long a newcomer's place is safe, and how long a source whose pending place was
// taken or timed out takes none (see above). The product keeps these; tests shorten
// them.
struct AdmissionTimes {
  std::chrono::milliseconds protect_for{1000};
  std::chrono::milliseconds bar_for{10000};
};

class Admission {
 public:
  enum class Refusal { Full, SourceFull };
  struct State;

  // Move-only; gives its place back when destroyed.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    ~Place() { release(); }
    [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }
    void release() noexcept;
    // The connection finished its set-up: no newcomer takes this place any more.
    void settle() noexcept;
    // The connection made a step of its set-up that an idle socket never makes: it
    // stays pending, but neither its eviction nor its end bars its source.
    void prove() noexcept;

   private:
    friend class Admission;
    Place(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Cancels an evicted place's connection. Called on the admitting thread, outside any
  // lock, after the place is already free: it must only hand the cancellation to the
  // connection's own executor.
  using Evict = std::function<void()>;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` is the steady clock unless a test gives its own.
  Admission(std::size_t total, std::size_t per_source, AdmissionTimes times = {}, Clock clock = {});

  // Without `evict` the place is never taken by a newcomer.
  [[nodiscard]] std::expected<Place, Refusal> try_admit(const boost::asio::ip::address& peer,
                                                        Evict evict = {});
  // Places held now, all sources together.
  [[nodiscard]] std::size_t in_use() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sonvex_core::transport
