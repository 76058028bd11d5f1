// The plugin update check against a local HTTP server: a plugin whose published
// manifest cannot be fetched fails the check (it is not "up to date"), and the cache
// keeps only checks that completed.
#include "sonvex-core/plugins/install/update_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sonvex-core/plugins/host_testing.hpp"
#include "sonvex-core/plugins/install/zip_testing.hpp"
#include "sonvex-core/testing/https_server.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::plugins::install {
namespace {

namespace fs = std::filesystem;

// Installs plugins at 1.0.0 and serves two manifests for them: up.json publishes 1.1.0, which is
// newer, and same.json publishes 1.0.0, which is not.
class PluginUpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!server_.available()) GTEST_SKIP() << server_.why();
    fs::create_directories(www_);
    std::ofstream(www_ / "up.json") << testing::manifest_json("dev.test.up", "1.1.0");
    std::ofstream(www_ / "same.json") << testing::manifest_json("dev.test.same", "1.0.0");
    sonvex_core::testing::HttpsServerOptions options;
    // check_updates takes the addresses as they stand, so a server without TLS will do here,
    // whereas update would refuse them.
    options.plain = true;
    options.root = www_;
    ASSERT_TRUE(server_.start(options));
  }
  // A WebAssembly plugin at 1.0.0 whose manifest names the given update address.
  void install(const std::string& id, const std::string& url) {
    const auto dir = plugins_dir() / id;
    // The extra text is spliced into the JSON object after other members, hence its leading comma.
    plugins::testing::write_file(
        dir / "plugin.json", testing::manifest_json(id, "1.0.0", ",\"updateUrl\":\"" + url + "\""));
    plugins::testing::write_file(dir / "main.wat", testing::kMinimalWat);
  }
  // A host that has read the plugins folder.
  std::shared_ptr<PluginHost> host() {
    // Each call makes a new host with nothing cached, which the loop over the cases relies on.
    auto made = PluginHost::create({}, std::make_shared<plugins::testing::RecordingServices>());
    auto manager = made->manager().lock();
    EXPECT_TRUE(manager && (**manager)->scan());
    return made;
  }

  // Must stay the first member: www_ is built from its root, and the server, declared last, is
  // destroyed before the folder it serves.
  sonvex_core::testing::ScopedConfigDir config_;
  fs::path www_ = config_.root() / "www";
  sonvex_core::testing::HttpsServer server_;
};

TEST_F(PluginUpdateCheck, AnUnreachableManifestFailsTheCheckAndLeavesTheCache) {
  install("dev.test.up", server_.url("/files/up.json"));
  install("dev.test.same", server_.url("/files/same.json"));
  // Scanned before the broken plugins are installed, so this host knows only the two good ones and
  // can be used again at the end.
  auto complete = host();
  auto found = check_updates(*complete);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, "dev.test.up");
  EXPECT_EQ(found->front().latest_version, "1.1.0");

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> broken;  // id, update address
    const char* error_start;
  };
  // The first two cases fail in the request, by status or by connection, and the last gets a body
  // that does not validate. Only the start of each text is compared, because the rest carries the
  // transport's or the parser's own words.
  const Case cases[] = {
      {"a 404",
       {{"dev.test.nf", server_.url("/status/404")}},
       "update check failed for dev.test.nf: fetch manifest: "},
      {"no server there, and a 500",
       {{"dev.test.nf", "http://127.0.0.1:1/p.json"}, {"dev.test.err", server_.url("/status/500")}},
       "update check failed for 2 plugins: "},
      {"not a manifest",
       {{"dev.test.bad", server_.url("/echo")}},
       "update check failed for dev.test.bad: invalid plugin manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two good plugins stay installed, so each case mixes answers that work with ones that
    // fail.
    for (const auto& [id, url] : c.broken) install(id, url);
    auto h = host();
    auto failed = check_updates(*h);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind(c.error_start, 0), 0u) << failed.error();
    // The ids are looked up one by one, as the text for two failures has them after the part
    // compared above.
    for (const auto& [id, url] : c.broken) {
      EXPECT_NE(failed.error().find(id), std::string::npos) << failed.error();
    }
    // No value at all, rather than an empty list, which would read as a completed check without
    // updates.
    EXPECT_FALSE(cached_updates(*h)) << "a failed check is no result to show";
    // Otherwise the next case's host would scan these too, and its failure count and text would
    // differ.
    for (const auto& [id, url] : c.broken) fs::remove_all(plugins_dir() / id);
  }

  // The last completed check stays cached through a failed one.
  fs::remove(www_ / "same.json");
  // same.json is gone from the server, so one of this host's two plugins now fails, while up.json
  // still answers.
  auto failed = check_updates(*complete);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("update check failed for dev.test.same: fetch manifest: ", 0), 0u)
      << failed.error();
  auto cached = cached_updates(*complete);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ(cached->front().id, "dev.test.up");
}

}  // namespace
}  // namespace sonvex_core::plugins::install
