/*
 * Drives download() with a scripted in-memory HttpSource, then install_from_url() and
 * preview_from_url() against a local HTTPS server. The in-memory tests lay down a leftover file,
 * choose how MemorySource answers, and check the ranges asked for, the bytes on disk and the
 * recorded reports. The HTTPS test is one sequence sharing a cache folder, a host and one
 * requested id: the part file left by a failed installation is where the next one starts, so its
 * steps can't be reordered freely.
 */
#include "sonvex-core/plugins/install/market.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>

#include "sonvex-core/plugins/host_testing.hpp"
#include "sonvex-core/plugins/install/zip_testing.hpp"
#include "sonvex-core/plugins/state_saver.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/https_server.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::plugins::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves one body from memory in pieces of `piece` bytes, answering 206 to a range
// when it honours ranges; may break after `break_after` bytes.
class MemorySource final : public HttpSource {
 public:
  explicit MemorySource(std::string body) : body_(std::move(body)) {}

  // Runs in the order of a real transfer: status and length go to on_head, then the body to
  // on_body piece by piece. A false from either handler ends it with Stage::Stopped, while a
  // scripted break ends it with Stage::Body.
  std::expected<void, HttpGetFailure> get(std::string_view, std::uint64_t range_from,
                                          const HeadHandler& on_head,
                                          const BodyHandler& on_body) override {
    // Recorded before any answer is chosen, so requests that end in a 416 are counted too.
    ranges.push_back(range_from);
    // A range that starts at or past the end has nothing to send: with a 20000-byte body, 20000
    // and 20007 both get 416 and no handler is called.
    if (honour_range && range_from >= body_.size()) {
      return std::unexpected(HttpGetFailure{HttpGetFailure::Stage::Request,
                                            "The requested URL returned error: 416", 416});
    }
    const std::size_t start = honour_range ? range_from : 0;
    const std::string_view rest = std::string_view(body_).substr(start);
    // The length is that of the rest, not of the whole body: a range from 1000 announces 19000 of
    // 20000 bytes with a 206, and the receiver adds what it already holds to get the total.
    if (!on_head({start > 0 ? 206 : 200, rest.size()})) {
      return std::unexpected(HttpGetFailure{HttpGetFailure::Stage::Stopped, "stopped"});
    }
    for (std::size_t at = 0; at < rest.size(); at += piece) {
      // Counted from the start of this answer and checked before a piece goes out. With pieces of
      // 1000 and a limit of 3000, the pieces at 0, 1000 and 2000 arrive and the one at 3000 fails;
      // a limit inside a piece takes effect at the next piece boundary.
      if (at >= break_after) {
        return std::unexpected(HttpGetFailure{HttpGetFailure::Stage::Body, "connection reset"});
      }
      if (!on_body(rest.substr(at, std::min(piece, rest.size() - at)))) {
        return std::unexpected(HttpGetFailure{HttpGetFailure::Stage::Stopped, "stopped"});
      }
    }
    return {};
  }

  bool honour_range = true;
  std::size_t piece = 16384;
  std::size_t break_after = SIZE_MAX;
  std::vector<std::uint64_t> ranges;

 private:
  std::string body_;
};

// An interval of 1 h leaves a quick transfer only its closing report; -1 ns is below any elapsed
// time, so each piece is reported even if the clock hasn't moved.
DownloadOptions reporting_every(std::chrono::nanoseconds interval) {
  DownloadOptions options;
  options.report_interval = interval;
  return options;
}

class Download : public ::testing::Test {
 protected:
  fs::path file() const { return root_.root() / "part.zip"; }
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<session::PluginDownloadProgress> reports() const {
    std::vector<session::PluginDownloadProgress> out;
    for (const auto& call : sink_->calls()) {
      if (const auto* p = std::get_if<session::calls::PluginDownloadProgress>(&call)) {
        out.push_back(p->progress);
      }
    }
    return out;
  }

  sonvex_core::testing::ScopedConfigDir root_;
  std::shared_ptr<session::RecordingEventSink> sink_ =
      std::make_shared<session::RecordingEventSink>();
  std::atomic<bool> cancel_{false};
  // Splits into 8192, 8192 and 3616 bytes, so the running counts are 8192, 16384 and 20000, with a
  // short piece at the end.
  const std::string body_ = std::string(20000, 'b');
};

TEST_F(Download, ResumesAPartialFileAndReportsOnlyTheEndWhenFast) {
  std::ofstream(file(), std::ios::binary) << body_.substr(0, 1000);
  MemorySource source(body_);
  ASSERT_TRUE(
      download(source, "https://h/u", file(), cancel_, {sink_, "dev.x.a"}, reporting_every(1h)));
  EXPECT_EQ(source.ranges, std::vector<std::uint64_t>{1000});
  EXPECT_EQ(contents(), body_);
  // Both counts include the bytes already on disk: 1000 kept plus 19000 received.
  EXPECT_EQ(reports(),
            (std::vector<session::PluginDownloadProgress>{{"dev.x.a", 20000, 20000, true}}));
}

TEST_F(Download, ReportsEachPieceOfAtMost8192BytesWhenTheIntervalHasPassed) {
  // Five leftover bytes make the request ask for a range; since the 200 answer brings the whole
  // body, appending it would leave 20005 bytes.
  std::ofstream(file(), std::ios::binary) << "stale";
  MemorySource source(body_);
  source.honour_range = false;  // 200: the file starts again
  ASSERT_TRUE(
      download(source, "https://h/u", file(), cancel_, {sink_, "dev.x.a"}, reporting_every(-1ns)));
  EXPECT_EQ(contents(), body_);
  // The source hands over 16384 and 3616 bytes, and the first is cut in two. The last piece and
  // the end are separate reports with equal counts, told apart by the closing flag.
  EXPECT_EQ(reports(),
            (std::vector<session::PluginDownloadProgress>{{"dev.x.a", 8192, 20000, false},
                                                          {"dev.x.a", 16384, 20000, false},
                                                          {"dev.x.a", 20000, 20000, false},
                                                          {"dev.x.a", 20000, 20000, true}}));
}

TEST_F(Download, ABrokenTransferKeepsItsBytesACancelDeletesThem) {
  MemorySource source(body_);
  source.piece = 1000;
  source.break_after = 3000;
  auto broken = download(source, "https://h/u", file(), cancel_, {nullptr, "dev.x.a"});
  EXPECT_EQ(broken.error(), "读取插件包失败(网络中断): connection reset");
  EXPECT_EQ(contents().size(), 3000u);

  // The flag is already up when the call starts, with 3000 bytes on disk, so the deletion covers
  // what an earlier attempt had kept.
  cancel_ = true;
  EXPECT_EQ(download(source, "https://h/u", file(), cancel_, {sink_, "dev.x.a"}).error(),
            "下载已取消");
  EXPECT_FALSE(fs::exists(file()));
  // The broken call had no sink, so this speaks for the cancelled one: it sends no closing report
  // either.
  EXPECT_TRUE(reports().empty());
}

TEST_F(Download, ACompleteOrLongerLeftoverStartsOverWithoutARange) {
  for (const std::size_t leftover : {body_.size(), body_.size() + 7}) {
    SCOPED_TRACE(leftover);
    // Filled with 'o' while the body is all 'b', so a leftover byte that survived would show in
    // the contents.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << std::string(leftover, 'o');
    MemorySource source(body_);
    ASSERT_TRUE(download(source, "https://h/u", file(), cancel_, {nullptr, "dev.x.a"}));
    EXPECT_EQ(source.ranges, (std::vector<std::uint64_t>{leftover, 0}));
    EXPECT_EQ(contents(), body_);
  }
}

TEST_F(Download, PlainHttpIsRefusedBeforeAnyRequest) {
  MemorySource source(body_);
  for (const char* url : {"http://h/a.zip", "HTTP://h/a.zip", "ftp://h/a.zip", "h/a.zip"}) {
    auto refused = download(source, url, file(), cancel_, {nullptr, "dev.x.a"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("拒绝下载插件：{} is not an https address: plugin code "
                                           "is downloaded only over https",
                                           url));
  }
  // Has to come before the accepted address below, which adds a request of its own.
  EXPECT_TRUE(source.ranges.empty());
  // The scheme is matched without regard to case: capitals don't get HTTP through, nor do they
  // keep HTTPS out.
  EXPECT_TRUE(download(source, "HTTPS://h/a.zip", file(), cancel_, {nullptr, "dev.x.a"}));
}

// The real client over TLS with the test CA: a cut transfer resumes, a host without
// attached controls gets no reports, and a certificate nobody vouches for is refused.
TEST(MarketOverHttps, ResumesInstallsAndRefusesAnUntrustedServer) {
  sonvex_core::testing::ScopedConfigDir config;
  // Puts the download folder under the scoped directory, where `part` below expects it. Declared
  // after `config` because it uses that path.
  sonvex_core::testing::ScopedEnv cache("XDG_CACHE_HOME", (config.root() / "cache").string());
  const fs::path www = config.root() / "www";
  fs::create_directories(www);
  std::string pad;
  // Each letter is 15 further on than the last (7919 = 26 * 304 + 15): a, p, e, t and so on.
  // Neighbouring bytes differ, so a bad join of two transfers would show when the installed copy
  // is compared.
  for (int i = 0; i < 6000; ++i) pad += static_cast<char>('a' + (i * 7919) % 26);
  testing::write_zip(www / "x.zip", {{"plugin.json", testing::manifest_json("dev.test.hs")},
                                     {"main.wat", testing::kMinimalWat},
                                     {"pad.txt", pad, false, true}});
  // The explicit version lets the last check tell that the preview came from this manifest.
  std::ofstream(www / "p.json") << testing::manifest_json("dev.test.hs", "2.0.0");
  sonvex_core::testing::HttpsServer server;
  if (!server.available()) GTEST_SKIP() << server.why();
  sonvex_core::testing::HttpsServerOptions server_options;
  server_options.root = www;
  ASSERT_TRUE(server.start(server_options));

  auto host = PluginHost::create({}, std::make_shared<plugins::testing::RecordingServices>());
  DownloadOptions options;
  options.client.test_ca_file = server.ca_file();
  // The name comes from the requested id, not from the address, which is why attempts through
  // different addresses below share one part file.
  const fs::path part =
      config.root() / "cache" / "sonvex" / "downloads" / "sonvex-market-dev.test.hs.zip";
  auto cut = install_from_url(*host, "dev.test.hs", server.url("/drop/1000/files/x.zip"), options);
  ASSERT_FALSE(cut);
  // rfind at position 0 can match only at the start, so this is a prefix test; the rest of the
  // text is the client's own.
  EXPECT_EQ(cut.error().rfind("读取插件包失败(网络中断): ", 0), 0u) << cut.error();
  EXPECT_EQ(fs::file_size(part), 1000u);

  // A different address but the same id, so it picks up the 1000 bytes left by the cut transfer.
  auto id = install_from_url(*host, "dev.test.hs", server.url("/files/x.zip"), options);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "dev.test.hs");
  EXPECT_NE(server.log().find("GET /files/x.zip range=bytes=1000-"), std::string::npos)
      << server.log();
  EXPECT_FALSE(fs::exists(part));
  std::ifstream installed(plugins_dir() / "dev.test.hs" / "pad.txt");
  // Equal contents show that the archive joined from two transfers unpacks intact.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), pad);

  // A complete leftover (the server answers 416 to its range) is fetched again.
  fs::copy_file(www / "x.zip", part);
  auto again = install_from_url(*host, "dev.test.hs", server.url("/files/x.zip"), options);
  ASSERT_TRUE(again) << again.error();
  // Both log lines in one search string: the second request, without a range, must directly follow
  // the refused one.
  EXPECT_NE(server.log().find(fmt::format("GET /files/x.zip range=bytes={}-\nGET /files/x.zip "
                                          "range=\n",
                                          fs::file_size(www / "x.zip"))),
            std::string::npos)
      << server.log();
  EXPECT_FALSE(fs::exists(part));

  // A stalled transfer ends after the inactivity limit, keeping its bytes; the
  // next attempt resumes it.
  fs::remove_all(plugins_dir() / "dev.test.hs");
  DownloadOptions impatient = options;
  // Two seconds in place of the default 30 keep the test short; the limit reappears in the error
  // as 2000 ms.
  impatient.client.idle_limit = 2s;
  auto stalled =
      install_from_url(*host, "dev.test.hs", server.url("/stall/2000/files/x.zip"), impatient);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "读取插件包失败(网络中断): no data received for 2000 ms");
  EXPECT_EQ(fs::file_size(part), 2000u);
  ASSERT_TRUE(install_from_url(*host, "dev.test.hs", server.url("/files/x.zip"), options));
  EXPECT_NE(server.log().find("GET /files/x.zip range=bytes=2000-"), std::string::npos);

  // The same address is fetched with the right CA at the end, so the refusal here can only stem
  // from the choice of CA.
  ClientOptions trusting_only_another;
  trusting_only_another.test_ca_file = server.untrusted_ca_file();
  auto refused = preview_from_url(server.url("/files/p.json"), trusting_only_another);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("fetch manifest: ", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  ClientOptions trusting;
  trusting.test_ca_file = server.ca_file();
  EXPECT_EQ(preview_from_url(server.url("/files/p.json"), trusting).value().version, "2.0.0");
}

}  // namespace
}  // namespace sonvex_core::plugins::install
