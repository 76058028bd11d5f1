#include "sonvex-core/transport/admission.hpp"

#include <functional>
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
  struct Counts {
    std::size_t total = 0;
    // Only sources that hold a place, so the table never outgrows the total.
    std::unordered_map<Source, std::size_t, SourceHash> by_source;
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
    source_ = other.source_;
  }
  return *this;
}

void Admission::Place::release() noexcept {
  auto state = std::move(state_);
  if (!state) return;
  state->counts.with_lock([&](State::Counts& c) {
    --c.total;
    auto it = c.by_source.find(source_);
    if (it != c.by_source.end() && --it->second == 0) c.by_source.erase(it);
  });
}

Admission::Admission(std::size_t total, std::size_t per_source)
    : state_(std::make_shared<State>(total, per_source)) {}

std::expected<Admission::Place, Admission::Refusal> Admission::try_admit(
    const boost::asio::ip::address& peer) {
  const auto source = source_of(peer);
  auto refusal = state_->counts.with_lock([&](State::Counts& c) -> std::optional<Refusal> {
    if (c.total >= state_->total) return Refusal::Full;
    auto& mine = c.by_source[source];
    if (mine >= state_->per_source) {
      if (mine == 0) c.by_source.erase(source);
      return Refusal::SourceFull;
    }
    ++mine;
    ++c.total;
    return std::nullopt;
  });
  if (refusal) return std::unexpected(*refusal);
  return Place(state_, source);
}

std::size_t Admission::in_use() const {
  return state_->counts.with_lock([](const State::Counts& c) { return c.total; });
}

}  // namespace sonvex_core::transport
