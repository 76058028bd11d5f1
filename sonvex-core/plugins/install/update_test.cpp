/*
 * Runs update on a real host and plugins folder against a local server. The fixture starts one
 * enabled plugin at 1.0.0; a test then writes an archive and a p.json into the served folder,
 * calls update, and compares the returned text, the host's state and the files left behind.
 * Manifest and archive are written separately, so a test can pair a good manifest with a broken
 * archive, a cut transfer or a plain http address.
 */
#include "sonvex-core/plugins/install/update.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sonvex-core/plugins/host_testing.hpp"
#include "sonvex-core/plugins/install/zip_testing.hpp"
#include "sonvex-core/plugins/state_saver.hpp"
#include "sonvex-core/testing/https_server.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::plugins::install {
namespace {

namespace fs = std::filesystem;
using testing::manifest_json;
using testing::write_zip;

// The temp path and the backup path in the tests spell this id out again, so they must change with
// it.
constexpr const char* kId = "dev.test.up";

// A plugin installed and enabled at 1.0.0 whose updateUrl is the loopback HTTPS
// server's /files/p.json; the tests publish there what they need.
class Update : public ::testing::Test {
 protected:
  // The order matters: the server has to run before its address can go into the installed
  // manifest, and the plugin's files and enabled state have to be saved before the host starts and
  // loads them.
  void SetUp() override {
    if (!server_.available()) GTEST_SKIP() << server_.why();
    fs::create_directories(www_);
    sonvex_core::testing::HttpsServerOptions server_options;
    server_options.root = www_;
    ASSERT_TRUE(server_.start(server_options));
    // Lets the client accept the test server's certificate.
    options_.client.test_ca_file = server_.ca_file();
    plugins::testing::write_file(plugins_dir() / kId / "plugin.json",
                                 manifest_json(kId, "1.0.0", updates_from(url("/files/p.json"))));
    plugins::testing::write_file(plugins_dir() / kId / "main.wat", testing::kMinimalWat);
    plugins::testing::save_enabled({{kId, true}});
    host_ = PluginHost::create({}, std::make_shared<plugins::testing::RecordingServices>());
    host_->start();
    // Pins the starting point, so that a later mismatch is due to the update and not to the setup.
    ASSERT_EQ(state(), "1.0.0 enabled loaded");
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  // Yields a fragment with a leading comma, to be spliced into the manifest's JSON object.
  static std::string updates_from(const std::string& address) {
    return fmt::format(R"(,"updateUrl":"{}")", address);
  }
  // Publishes a manifest of that version whose archive lies at `archive`.
  void publish(const std::string& version, const std::string& archive) const {
    // Replaces the earlier p.json, so a test can publish several times to the same updateUrl.
    std::ofstream(www_ / "p.json", std::ios::trunc)
        << manifest_json(kId, version, fmt::format(R"(,"downloadUrl":"{}")", archive));
  }
  void archive(const std::string& name, const std::string& version, const std::string& wat,
               const std::string& pad = "") const {
    std::vector<testing::ZipEntry> entries = {{"plugin.json", manifest_json(kId, version)},
                                              {"main.wat", wat}};
    if (!pad.empty()) entries.push_back({"pad.txt", pad, false, true});
    write_zip(www_ / name, entries);
  }
  // "{version} enabled|disabled loaded|unloaded" from the host's list.
  std::string state() const {
    // An error becomes the returned text, so a failed comparison shows the reason.
    auto listed = host_->list();
    if (!listed) return listed.error();
    for (const auto& p : *listed) {
      if (p.id == kId) {
        return fmt::format("{} {} {}", p.version, p.enabled ? "enabled" : "disabled",
                           p.loaded ? "loaded" : "unloaded");
      }
    }
    return "absent";
  }
  // Has to match the path that update builds: the downloads folder under the cache home set below,
  // and the file name with the id.
  fs::path temp() const {
    return cache_ / "sonvex" / "downloads" / "sonvex-update-dev.test.up.zip";
  }

  // The members depend on each other in this order: cache_ and www_ need the root, and cache_env_
  // needs cache_. The variable is thus set before the host is made.
  sonvex_core::testing::ScopedConfigDir config_;
  fs::path cache_ = config_.root() / "cache";
  sonvex_core::testing::ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.string()};
  fs::path www_ = config_.root() / "www";
  sonvex_core::testing::HttpsServer server_;
  UpdateOptions options_;
  std::shared_ptr<PluginHost> host_;
};

// Each way an update can fail after the plugin was stopped leaves it running as
// it was found: the old files, enabled and loaded.
TEST_F(Update, EveryFailureAfterStoppingStartsTheOldPluginAgain) {
  struct Case {
    const char* name;
    std::string wat;  // of the new version
    bool encrypted;   // the new main.wat cannot be unpacked
    const char* error;
  };
  // Both archives have a readable plugin.json, so both pass the id check and reach the stop. The
  // first unpacks, but its module text is cut off, so a later step fails; the second fails while
  // unpacking, because main.wat is encrypted.
  const Case cases[] = {
      {"NewVersionFailsToLoad", "(module (func $broken", false, "install update: "},
      {"ArchiveCannotBeUnpacked", testing::kMinimalWat, true, "install update: zip entry: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_zip(www_ / "new.zip",
              {{"plugin.json", manifest_json(kId, "2.0.0")}, {"main.wat", c.wat, c.encrypted}});
    publish("2.0.0", url("/files/new.zip"));
    auto updated = update(*host_, kId, options_);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().rfind(c.error, 0), 0u) << updated.error();
    EXPECT_EQ(state(), "1.0.0 enabled loaded");
    // The backup was renamed back into place, so its folder is gone; the temp file goes too, as
    // the transfer itself was complete.
    EXPECT_FALSE(fs::exists(plugins_dir() / ".dev.test.up.previous"));
    EXPECT_FALSE(fs::exists(temp()));
  }
  // The same host then takes a good update, which shows that the two rollbacks left nothing in the
  // way.
  archive("good.zip", "2.0.0", testing::kMinimalWat);
  publish("2.0.0", url("/files/good.zip"));
  // value_or turns a failure into a text that cannot match, so no absent value is read.
  ASSERT_EQ(update(*host_, kId, options_).value_or("failed"), "2.0.0");
  EXPECT_EQ(state(), "2.0.0 enabled loaded");
}

// The archive streams to the downloads folder; a broken transfer is resumed by the
// next update.
TEST_F(Update, ABrokenTransferIsResumedByTheNextUpdate) {
  std::string pad;
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e, t and so on, repeating after
  // 26. A piece joined 1000 bytes off would show, since 1000 is no multiple of 26.
  for (int i = 0; i < 6000; ++i) pad += static_cast<char>('a' + (i * 7919) % 26);
  archive("big.zip", "2.0.0", testing::kMinimalWat, pad);
  publish("2.0.0", url("/drop/1000/files/big.zip"));
  auto cut = update(*host_, kId, options_);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("download update: ", 0), 0u) << cut.error();
  // The 1000 bytes named in the drop address arrived and were kept.
  EXPECT_EQ(fs::file_size(temp()), 1000u);
  // The transfer fails before the plugin is stopped, so the old version ran throughout.
  EXPECT_EQ(state(), "1.0.0 enabled loaded");

  // The address differs from the first attempt's, yet the partial file is found, because its name
  // comes from the id and not from the address.
  publish("2.0.0", url("/files/big.zip"));
  ASSERT_EQ(update(*host_, kId, options_).value_or("failed"), "2.0.0");
  // The logged range shows that only the bytes from 1000 on were asked for; the comparison of
  // pad.txt below shows that the two parts fit together.
  EXPECT_NE(server_.log().find("GET /files/big.zip range=bytes=1000-"), std::string::npos)
      << server_.log();
  std::ifstream installed(plugins_dir() / kId / "pad.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), pad);
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(Update, PlainHttpAddressesAreRefusedBeforeAnyRequest) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_.port());
  // A published manifest over https that points at an archive over http.
  archive("good.zip", "2.0.0", testing::kMinimalWat);
  publish("2.0.0", plain + "/files/good.zip");
  // The manifest itself came over https, so this refusal comes from the second check, on the
  // archive's address, and carries the download prefix.
  EXPECT_EQ(update(*host_, kId, options_).error(),
            fmt::format("download update: {}/files/good.zip is not an https address: plugin code "
                        "is downloaded only over https",
                        plain));
  // An updateUrl over http.
  plugins::testing::write_file(plugins_dir() / kId / "plugin.json",
                               manifest_json(kId, "1.0.0", updates_from(plain + "/files/p.json")));
  {
    // Writing the file is not enough: update takes the address from the manager's entry, so the
    // folder is registered again.
    auto manager = host_->manager().lock();
    ASSERT_TRUE(manager);
    ASSERT_TRUE((**manager)->register_dir(plugins_dir() / kId));
  }
  // Here the first check refuses, before a client is even made, hence the other prefix.
  EXPECT_EQ(update(*host_, kId, options_).error(),
            fmt::format("fetch manifest: {}/files/p.json is not an https address: plugin code is "
                        "downloaded only over https",
                        plain));
  // Neither attempt asked the server for the archive.
  EXPECT_EQ(server_.log().find("good.zip"), std::string::npos) << server_.log();
  EXPECT_EQ(state(), "1.0.0 enabled loaded");
}

}  // namespace
}  // namespace sonvex_core::plugins::install
