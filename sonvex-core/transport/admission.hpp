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
// When every place is taken, a newcomer whose source holds fewer places than the
// heaviest source takes the oldest pending place of that source: the place is freed at
// once and its `evict` callback cancels its connection. A place is pending from its
// admission with a callback until settle() (its connection finished its set-up); a
// source never takes its own or a lighter source's places.
//
// Thread: any. Owns: the counts, shared with the places, which may outlive it.
#include <boost/asio/ip/address.hpp>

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

  Admission(std::size_t total, std::size_t per_source);

  // Without `evict` the place is never taken by a newcomer.
  [[nodiscard]] std::expected<Place, Refusal> try_admit(const boost::asio::ip::address& peer,
                                                        Evict evict = {});
  // Places held now, all sources together.
  [[nodiscard]] std::size_t in_use() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sonvex_core::transport
