#include "sonvex-core/transport/admission.hpp"

#include <algorithm>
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

// The USB bridges' address: only this machine's programs connect from it, and every
// USB phone does.
bool is_bridge(const Source& s) { return s == Source{false, 0x7f000001u} || s == Source{true, 0}; }
}  // namespace

struct Admission::State {
  using Time = std::chrono::steady_clock::time_point;
  struct Held {
    Source source;
    Time admitted;
    Evict evict;  // empty once settled, or when the place was never to be taken
    bool proven = false;
  };
  struct Counts {
    std::size_t total = 0;
    // Only sources that hold a place, so the table never outgrows the total.
    std::unordered_map<Source, std::size_t, SourceHash> by_source;
    // Every place held, oldest first; an evicted place is no longer here.
    std::map<std::uint64_t, Held> held;
    // Barred sources with the end of their bar; at most `barred_capacity` of them.
    std::unordered_map<Source, Time, SourceHash> barred;
    std::uint64_t next_id = 1;

    void drop(std::map<std::uint64_t, Held>::iterator it) {
      --total;
      auto count = by_source.find(it->second.source);
      if (count != by_source.end() && --count->second == 0) by_source.erase(count);
      held.erase(it);
    }
    bool is_barred(const Source& source, Time now) {
      const auto it = barred.find(source);
      if (it == barred.end()) return false;
      if (it->second > now) return true;
      barred.erase(it);
      return false;
    }
    // Never shortens a bar. A full table drops the expired bars, then the one that
    // ends soonest.
    void bar(const Source& source, Time now, Time until, std::size_t capacity) {
      if (is_bridge(source)) return;
      if (auto it = barred.find(source); it != barred.end()) {
        it->second = std::max(it->second, until);
        return;
      }
      if (barred.size() >= capacity) {
        std::erase_if(barred, [&](const auto& entry) { return entry.second <= now; });
        if (barred.size() >= capacity) {
          barred.erase(
              std::min_element(barred.begin(), barred.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
      }
      barred.emplace(source, until);
    }
  };
  State(std::size_t t, std::size_t s, AdmissionTimes times, Clock c)
      : total(t),
        per_source(s),
        protect_for(times.protect_for),
        bar_for(times.bar_for),
        barred_capacity(std::max<std::size_t>(4 * t, 256)),
        clock(c ? std::move(c) : Clock([] { return std::chrono::steady_clock::now(); })) {}
  const std::size_t total;
  const std::size_t per_source;
  const std::chrono::steady_clock::duration protect_for;
  const std::chrono::steady_clock::duration bar_for;
  const std::size_t barred_capacity;
  const Clock clock;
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
  const auto now = state->clock();
  state->counts.with_lock([&](State::Counts& c) {
    auto it = c.held.find(id_);
    if (it == c.held.end()) return;  // evicted: already free
    auto& held = it->second;
    // Its set-up failed although it had all the protected time for it.
    if (held.evict && !held.proven && now - held.admitted >= state->protect_for) {
      c.bar(held.source, now, now + state->bar_for, state->barred_capacity);
    }
    gone = std::move(held.evict);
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

void Admission::Place::prove() noexcept {
  if (!state_) return;
  state_->counts.with_lock([&](State::Counts& c) {
    auto it = c.held.find(id_);
    if (it != c.held.end()) it->second.proven = true;
  });
}

Admission::Admission(std::size_t total, std::size_t per_source, AdmissionTimes times, Clock clock)
    : state_(std::make_shared<State>(total, per_source, times, std::move(clock))) {}

std::expected<Admission::Place, Admission::Refusal> Admission::try_admit(
    const boost::asio::ip::address& peer, Evict evict) {
  const auto source = source_of(peer);
  const auto now = state_->clock();
  // Only connections that take part in evictions are barred or kept out by a bar.
  const bool takes_part = static_cast<bool>(evict);
  Evict evicted;  // called outside the lock
  std::uint64_t id = 0;
  auto refusal = state_->counts.with_lock([&](State::Counts& c) -> std::optional<Refusal> {
    const auto found = c.by_source.find(source);
    const std::size_t mine = found == c.by_source.end() ? 0 : found->second;
    // A source at its own limit can take nothing, however full the rest is.
    if (mine >= state_->per_source) return Refusal::SourceFull;
    const auto refuse = [&] {
      // One that comes back before its bar has passed stays out for longer.
      if (takes_part) c.bar(source, now, now + state_->protect_for, state_->barred_capacity);
      return Refusal::Full;
    };
    if (takes_part && c.is_barred(source, now)) return refuse();
    if (c.total >= state_->total) {
      // The oldest place old enough of the heaviest source that holds more than this
      // one. Places are in the order of their admission: the first one too young ends
      // the search.
      auto victim = c.held.end();
      std::size_t heaviest = mine;
      for (auto it = c.held.begin(); it != c.held.end(); ++it) {
        if (now - it->second.admitted < state_->protect_for) break;
        if (!it->second.evict) continue;
        const auto count = c.by_source.at(it->second.source);
        if (count > heaviest) {
          heaviest = count;
          victim = it;
        }
      }
      if (victim == c.held.end()) return refuse();
      if (!victim->second.proven) {
        c.bar(victim->second.source, now, now + state_->bar_for, state_->barred_capacity);
      }
      evicted = std::move(victim->second.evict);
      c.drop(victim);
    }
    ++c.by_source[source];
    ++c.total;
    id = c.next_id++;
    c.held.emplace(id, State::Held{source, now, std::move(evict), false});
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
