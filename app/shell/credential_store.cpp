/*
 * Passes reads and writes to the secret backend until it is missing or fails once, then serves
 * them from a map for the rest of the run. The switch goes one way, and callbacks hold the shared
 * state instead of the store, so a late answer still finds it.
 */
#include "app/shell/credential_store.hpp"

#include "sonvex-log/log.hpp"

namespace sonvex::shell {
namespace {

const auto& logger() {
  static auto l = sonvex_log::get("sonvex::shell::credential_store");
  return l;
}

}  // namespace

void CredentialStore::State::fall_back(const std::string& why) {
  // Makes the switch and its warning happen once, though several pending answers may fail.
  if (in_memory) return;
  in_memory = true;
  logger()->warn("credential store unavailable; keeping the value for this run only");
  logger()->debug("secret store: {}", why);
}

void CredentialStore::State::keep(const std::string& key, const std::string& value) {
  if (value.empty()) {
    values.erase(key);
  } else {
    values[key] = value;
  }
}

CredentialStore::CredentialStore(std::unique_ptr<SecretBackend> backend)
    : backend_(std::move(backend)) {}

void CredentialStore::get(const std::string& key,
                          std::function<void(std::optional<std::string>)> done) {
  // Looks the key up when called, not when created, so it sees values kept while a lookup was
  // pending.
  auto from_memory = [state = state_, key, done] {
    auto it = state->values.find(key);
    done(it == state->values.end() ? std::nullopt : std::optional<std::string>(it->second));
  };
  if (!backend_) state_->fall_back("no secret store");
  if (state_->in_memory) return from_memory();
  backend_->lookup(key, [state = state_, from_memory, done](SecretBackend::Found found) {
    // An answer that arrives after the switch is dropped in favour of memory, which may hold a
    // newer value.
    if (found && !state->in_memory) return done(std::move(*found));
    if (!found) state->fall_back(found.error());
    from_memory();
  });
}

void CredentialStore::set(const std::string& key, const std::string& value,
                          std::function<void()> done) {
  if (!backend_) state_->fall_back("no secret store");
  if (state_->in_memory) {
    state_->keep(key, value);
    return done();
  }
  auto stored = [state = state_, key, value, done](SecretBackend::Done result) {
    if (!result) state->fall_back(result.error());
    // A value set while the store was being given up must not be lost.
    if (state->in_memory) state->keep(key, value);
    done();
  };
  if (value.empty()) {
    backend_->clear(key, std::move(stored));
  } else {
    backend_->store(key, value, std::move(stored));
  }
}

}  // namespace sonvex::shell
