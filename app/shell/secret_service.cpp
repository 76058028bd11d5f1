// The credential store's Secret Service side, the one file that sees libsecret.
// Its asynchronous calls answer on the main loop of the calling thread.
#include <libsecret/secret.h>

#include <string>

#include "app/commands/app_folders.hpp"
#include "app/shell/credential_store.hpp"

namespace sonvex::shell {
namespace {

const SecretSchema* schema() {
  // The schema below keeps a pointer into this string, so both are static and the name is
  // initialised first.
  static const std::string name(sonvex::app::kAppIdentifier);
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = name.c_str();
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// Takes ownership: the error is freed here after its text is copied, and a null error or message
// gives a fixed text.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown secret store error";
  if (error) g_error_free(error);
  return text;
}

// Carries the caller's callback through libsecret's untyped user data. Each request allocates one,
// and the function that finishes the request deletes it.
template <class Fn>
struct Pending {
  Fn done;
};

// An error, a found secret and a missing one are three results: a null secret without an error
// means that the key is not stored, and is passed on as an empty optional.
void on_lookup(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending<std::function<void(SecretBackend::Found)>>*>(data);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_finish(result, &error);
  SecretBackend::Found found;
  if (error) {
    found = std::unexpected(take_error(error));
  } else if (secret) {
    found = std::optional<std::string>(secret);
  } else {
    found = std::optional<std::string>();
  }
  if (secret) secret_password_free(secret);
  // The callback is moved out and the holder deleted before the call, so nothing of this request
  // is left if the callback starts another.
  auto done = std::move(pending->done);
  delete pending;
  done(std::move(found));
}

// Store and clear end the same way, so the finish function is a template argument. Its return
// value is ignored and the error alone decides: clearing a key that is not there gives FALSE
// without an error, and counts as done.
template <gboolean (*Finish)(GAsyncResult*, GError**)>
void on_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending<std::function<void(SecretBackend::Done)>>*>(data);
  GError* error = nullptr;
  Finish(result, &error);
  SecretBackend::Done outcome;
  if (error) outcome = std::unexpected(take_error(error));
  auto done = std::move(pending->done);
  delete pending;
  done(std::move(outcome));
}

class SecretServiceBackend final : public SecretBackend {
 public:
  void lookup(const std::string& key, std::function<void(Found)> done) override {
    // The attribute pairs after the user data are read up to the closing null.
    secret_password_lookup(schema(), nullptr, on_lookup,
                           new Pending<std::function<void(Found)>>{std::move(done)}, "key",
                           key.c_str(), nullptr);
  }

  void store(const std::string& key, const std::string& value,
             std::function<void(Done)> done) override {
    const std::string label = "Sonvex: " + key;
    secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                          nullptr, on_done<secret_password_store_finish>,
                          new Pending<std::function<void(Done)>>{std::move(done)}, "key",
                          key.c_str(), nullptr);
  }

  void clear(const std::string& key, std::function<void(Done)> done) override {
    secret_password_clear(schema(), nullptr, on_done<secret_password_clear_finish>,
                          new Pending<std::function<void(Done)>>{std::move(done)}, "key",
                          key.c_str(), nullptr);
  }
};

}  // namespace

std::unique_ptr<SecretBackend> make_secret_service_backend() {
  return std::make_unique<SecretServiceBackend>();
}

}  // namespace sonvex::shell
