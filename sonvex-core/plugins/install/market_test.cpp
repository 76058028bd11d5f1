#include "sonvex-core/plugins/install/market.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>

#include "sonvex-core/session/event_sink_fake.hpp"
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

  std::expected<void, HttpGetFailure> get(std::string_view, std::uint64_t range_from,
                                          const HeadHandler& on_head,
                                          const BodyHandler& on_body) override {
    ranges.push_back(range_from);
    const std::size_t start = honour_range ? range_from : 0;
    const std::string_view rest = std::string_view(body_).substr(start);
    if (!on_head({start > 0 ? 206 : 200, rest.size()})) {
      return std::unexpected(HttpGetFailure{HttpGetFailure::Stage::Stopped, "stopped"});
    }
    for (std::size_t at = 0; at < rest.size(); at += piece) {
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
  const std::string body_ = std::string(20000, 'b');
};

TEST_F(Download, ResumesAPartialFileAndReportsOnlyTheEndWhenFast) {
  std::ofstream(file(), std::ios::binary) << body_.substr(0, 1000);
  MemorySource source(body_);
  ASSERT_TRUE(download(source, "u", file(), cancel_, {sink_, "dev.x.a"}, reporting_every(1h)));
  EXPECT_EQ(source.ranges, std::vector<std::uint64_t>{1000});
  EXPECT_EQ(contents(), body_);
  EXPECT_EQ(reports(),
            (std::vector<session::PluginDownloadProgress>{{"dev.x.a", 20000, 20000, true}}));
}

TEST_F(Download, ReportsEachPieceOfAtMost8192BytesWhenTheIntervalHasPassed) {
  std::ofstream(file(), std::ios::binary) << "stale";
  MemorySource source(body_);
  source.honour_range = false;  // 200: the file starts again
  ASSERT_TRUE(download(source, "u", file(), cancel_, {sink_, "dev.x.a"}, reporting_every(0ns)));
  EXPECT_EQ(contents(), body_);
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
  auto broken = download(source, "u", file(), cancel_, {nullptr, "dev.x.a"});
  EXPECT_EQ(broken.error(), "读取插件包失败(网络中断): connection reset");
  EXPECT_EQ(contents().size(), 3000u);

  cancel_ = true;
  EXPECT_EQ(download(source, "u", file(), cancel_, {sink_, "dev.x.a"}).error(), "下载已取消");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace sonvex_core::plugins::install
