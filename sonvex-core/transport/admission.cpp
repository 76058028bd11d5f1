#include "sonvex-core/transport/admission.hpp"

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "sonvex-core/runtime/locked.hpp"

namespace sonvex_core::transport {

namespace {
struct SourceHash {
  std::size_t operator()(const Source& s) const noexcept {
    return std::hash<std::uint64_t>{}(s.bits) ^ (s.v6 ? 0x9e3779b97f4a7c15u : 0u);
  }
};
}  // namespace

struct Admission::State {
  struct Held {
    Source source;
    Evict evict;  // empty once settled, or when the place was never to be taken
  };
  struct Counts {
    std::size_t total = 0;
    // Only sources that hold a place, so the table never outgrows the total.
    std::unordered_map<Source, std::size_t, SourceHash> by_source;
    // Every place held, oldest first; an evicted place is no longer here.
    std::map<std::uint64_t, Held> held;
    std::uint64_t next_id = 1;

    void drop(std::map<std::uint64_t, Held>::iterator it) {
      --total;
      auto count = by_source.find(it->second.source);
      if (count != by_source.end() && --count->second == 0) by_source.erase(count);
      held.erase(it);
    }
  };
  State(std::size_t t, std::size_t s) : total(t), per_source(s) {}
  const std::size_t total;
  const std::size_t per_source;
  runtime::Locked<Counts, runtime::LockRank::Leaf> counts;
};

Source source_of(const boost::asio::ip::address& peer) {
  auto v4 = [](const boost::asio::ip::address_v4& a) { return Source{false, a.to_uint()}; };
  if (peer.is_v4()) return v4(peer.to_v4());
  const auto v6 = peer.to_v6();
  if (v6.is_v4_mapped())
    return v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  std::uint64_t network = 0;
  for (std::size_t i = 0; i < 8; ++i) network = (network << 8) | bytes[i];
  return Source{true, network};
}

Admission::Place& Admission::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

void Admission::Place::release() noexcept {
  auto state = std::move(state_);
  if (!state) return;
  Evict gone;  // destroyed outside the lock
  state->counts.with_lock([&](State::Counts& c) {
    auto it = c.held.find(id_);
    if (it == c.held.end()) return;  // evicted: already free
    gone = std::move(it->second.evict);
    c.drop(it);
  });
}

void Admission::Place::settle() noexcept {
  if (!state_) return;
  Evict gone;
  state_->counts.with_lock([&](State::Counts& c) {
    auto it = c.held.find(id_);
    if (it != c.held.end()) gone = std::move(it->second.evict);
  });
}

Admission::Admission(std::size_t total, std::size_t per_source)
    : state_(std::make_shared<State>(total, per_source)) {}

std::expected<Admission::Place, Admission::Refusal> Admission::try_admit(
    const boost::asio::ip::address& peer, Evict evict) {
  const auto source = source_of(peer);
  Evict evicted;  // called outside the lock
  std::uint64_t id = 0;
  auto refusal = state_->counts.with_lock([&](State::Counts& c) -> std::optional<Refusal> {
    const auto found = c.by_source.find(source);
    const std::size_t mine = found == c.by_source.end() ? 0 : found->second;
    // A source at its own limit can take nothing, however full the rest is.
    if (mine >= state_->per_source) return Refusal::SourceFull;
    if (c.total >= state_->total) {
      // The oldest pending place of the heaviest source that holds more than this one.
      auto victim = c.held.end();
      std::size_t heaviest = mine;
      for (auto it = c.held.begin(); it != c.held.end(); ++it) {
        if (!it->second.evict) continue;
        const auto count = c.by_source.at(it->second.source);
        if (count > heaviest) {
          heaviest = count;
          victim = it;
        }
      }
      if (victim == c.held.end()) return Refusal::Full;
      evicted = std::move(victim->second.evict);
      c.drop(victim);
    }
    ++c.by_source[source];
    ++c.total;
    id = c.next_id++;
    c.held.emplace(id, State::Held{source, std::move(evict)});
    return std::nullopt;
  });
  if (evicted) evicted();
  if (refusal) return std::unexpected(*refusal);
  return Place(state_, id);
}

std::size_t Admission::in_use() const {
  return state_->counts.with_lock([](const State::Counts& c) { return c.total; });
}

}  // namespace sonvex_core::transport
