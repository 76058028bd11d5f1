#pragma once
// The credentials the pages keep (the update mirror's access code): values by key
// in the desktop's secret store. When that store cannot be reached (no Secret
// Service on the session bus, or any failure of it), the values are kept in memory
// for the rest of the run, and "credential store unavailable; keeping the value
// for this run only" is logged once at warn. A value is never written to a file.
//
// Thread: the shell's main thread; the secret store's answers arrive there too.
// Log target: sonvex::shell::credential_store.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace sonvex::shell {

// The secret store itself; each answer comes once, now or later.
class SecretBackend {
 public:
  using Found = std::expected<std::optional<std::string>, std::string>;
  using Done = std::expected<void, std::string>;

  virtual ~SecretBackend() = default;
  virtual void lookup(const std::string& key, std::function<void(Found)> done) = 0;
  virtual void store(const std::string& key, const std::string& value,
                     std::function<void(Done)> done) = 0;
  virtual void clear(const std::string& key, std::function<void(Done)> done) = 0;

 protected:
  SecretBackend() = default;
  SecretBackend(const SecretBackend&) = default;
  SecretBackend& operator=(const SecretBackend&) = default;
};

// The Secret Service over libsecret: a schema named after the application
// identifier with one text attribute, "key".
[[nodiscard]] std::unique_ptr<SecretBackend> make_secret_service_backend();

class CredentialStore {
 public:
  explicit CredentialStore(std::unique_ptr<SecretBackend> backend);

  // The value, or none when nothing is stored under the key.
  void get(const std::string& key, std::function<void(std::optional<std::string>)> done);
  // An empty value removes the key.
  void set(const std::string& key, const std::string& value, std::function<void()> done);

  // Whether the values now live in memory only.
  [[nodiscard]] bool in_memory() const { return state_->in_memory; }

 private:
  struct State {
    bool in_memory = false;
    std::map<std::string, std::string> values;  // once in memory
    void fall_back(const std::string& why);
    void keep(const std::string& key, const std::string& value);
  };

  std::unique_ptr<SecretBackend> backend_;
  // Shared with answers still to come, which may outlive a moved store.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace sonvex::shell
