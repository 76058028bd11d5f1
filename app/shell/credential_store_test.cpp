/*
 * Runs the credential store against a fake backend, either reachable or not, and checks the
 * values, the fallback and the number of warnings. The fake writes to a map owned by the fixture,
 * so a test can see what reached the backend, and the log is captured through a sink added for
 * each test.
 */
#include "app/shell/credential_store.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "sonvex-log/log.hpp"

namespace sonvex::shell {
namespace {

// A secret store that answers at once: a working one, or one that is not there
// (as on a session bus without a Secret Service).
class FakeBackend final : public SecretBackend {
 public:
  // The map is borrowed and must outlive the backend.
  explicit FakeBackend(bool reachable, std::map<std::string, std::string>* kept)
      : reachable_(reachable), kept_(kept) {}

  void lookup(const std::string& key, std::function<void(Found)> done) override {
    if (!reachable_) return done(std::unexpected(std::string("no secrets service")));
    auto it = kept_->find(key);
    // A missing key is a successful answer holding no value, unlike the error above, which makes
    // the store fall back.
    done(it == kept_->end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  void store(const std::string& key, const std::string& value,
             std::function<void(Done)> done) override {
    if (!reachable_) return done(std::unexpected(std::string("no secrets service")));
    (*kept_)[key] = value;
    done({});
  }
  void clear(const std::string& key, std::function<void(Done)> done) override {
    if (!reachable_) return done(std::unexpected(std::string("no secrets service")));
    kept_->erase(key);
    done({});
  }

 private:
  const bool reachable_;
  std::map<std::string, std::string>* kept_;
};

// The helpers rely on the fake answering before the call returns: their callbacks write to local
// variables by reference.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override { sonvex_log::add_sink(sink_); }
  // Removed again because the sink writes to this fixture's stream, which is destroyed with the
  // test.
  void TearDown() override { sonvex_log::remove_sink(sink_); }

  std::optional<std::string> get(CredentialStore& store, const std::string& key) {
    // A callback that never runs leaves this text, which matches no expected value.
    std::optional<std::string> got = "unanswered";
    store.get(key, [&](std::optional<std::string> value) { got = std::move(value); });
    return got;
  }
  void set(CredentialStore& store, const std::string& key, const std::string& value) {
    bool answered = false;
    store.set(key, value, [&] { answered = true; });
    EXPECT_TRUE(answered) << key;
  }
  int warnings() {
    const std::string text = log_.str();
    const std::string line = "credential store unavailable; keeping the value for this run only";
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  // Declared before the sink, which is constructed from it and keeps a reference.
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
  std::map<std::string, std::string> kept_;
};

TEST_F(Credentials, WithoutASecretServiceKeepTheValueForTheRunAndWarnOnce) {
  CredentialStore store(std::make_unique<FakeBackend>(false, &kept_));
  // The failed lookup switches the store to memory, where the key is absent, so the caller gets
  // none and no error.
  EXPECT_EQ(get(store, "mirror-cdk"), std::nullopt);
  EXPECT_TRUE(store.in_memory());
  set(store, "mirror-cdk", "a&b#c");
  set(store, "other", "x");
  EXPECT_EQ(get(store, "mirror-cdk"), "a&b#c");
  set(store, "mirror-cdk", "");
  EXPECT_EQ(get(store, "mirror-cdk"), std::nullopt);
  EXPECT_EQ(get(store, "other"), "x");
  EXPECT_EQ(warnings(), 1) << log_.str();
  EXPECT_TRUE(kept_.empty());
}

// Here the first call is a write, so handling its failed answer must itself put the value into
// memory.
TEST_F(Credentials, FallBackOnAFailedStoreWithoutLosingTheValue) {
  CredentialStore store(std::make_unique<FakeBackend>(false, &kept_));
  set(store, "mirror-cdk", "code");
  EXPECT_EQ(get(store, "mirror-cdk"), "code");
  EXPECT_EQ(warnings(), 1) << log_.str();
}

TEST_F(Credentials, UseTheSecretServiceWhenItAnswers) {
  CredentialStore store(std::make_unique<FakeBackend>(true, &kept_));
  set(store, "mirror-cdk", "code");
  EXPECT_EQ(kept_.at("mirror-cdk"), "code");
  EXPECT_EQ(get(store, "mirror-cdk"), "code");
  set(store, "mirror-cdk", "");
  EXPECT_FALSE(kept_.contains("mirror-cdk"));
  EXPECT_EQ(get(store, "mirror-cdk"), std::nullopt);
  EXPECT_FALSE(store.in_memory());
  EXPECT_EQ(warnings(), 0) << log_.str();
}

}  // namespace
}  // namespace sonvex::shell
