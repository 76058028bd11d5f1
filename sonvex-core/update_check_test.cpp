// The update check's pure rules: version ranking, the tag in a release page's
// address, and the strict reading of the mirror's reply. The three sources in order
// run against a fixture in tests/desktop/about_test.sh.
#include "sonvex-core/update_check.hpp"

#include <gtest/gtest.h>

namespace sonvex_core::about {
namespace {

TEST(UpdateCheck, RanksVersionsStrictlyWithBuildMetadataBreakingTies) {
  struct Case {
    const char* latest;
    bool newer;
  };
  for (const auto& c :
       {Case{"2.3.0", true}, Case{"2.2.4-rc.1", true}, Case{"2.2.3", false},
        Case{"2.2.3-beta.1", false}, Case{"2.2.3+1", true}, Case{"2.2.2", false},
        Case{"v2.3.0", false}, Case{"2.3", false}, Case{"", false}, Case{" 2.3.0", false}}) {
    EXPECT_EQ(is_newer(c.latest, "2.2.3"), c.newer) << c.latest;
  }
}

TEST(UpdateCheck, TakesTheTagFromAReleasePageAddress) {
  struct Case {
    const char* url;
    std::optional<std::string> tag;
  };
  for (const auto& c : {
           Case{"https://h/o/r/releases/tag/v2.4.0", "2.4.0"},
           Case{"https://h/o/r/releases/tag/vv2.4.0/", "2.4.0"},
           Case{"https://h/o/r/releases/tag/v1/tag/v2", "1"},
           Case{"https://h/o/r/releases/tag/", ""},
           Case{"https://h/o/r/releases", std::nullopt},
       }) {
    EXPECT_EQ(tag_from_release_url(c.url), c.tag) << c.url;
  }
}

TEST(UpdateCheck, ReadsTheMirrorReplyStrictly) {
  const auto ok = read_mirror_reply(
      R"({"code":0,"data":{"version_name":"v2.5.0","url":"https://d/x","cdk_expired_time":-5,"extra":[1]},"msg":"x"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version_name, "v2.5.0");
  EXPECT_EQ(ok->url, "https://d/x");
  EXPECT_EQ(ok->release_note, std::nullopt);
  EXPECT_EQ(ok->cdk_expired_time, -5);

  for (const char* unusable : {
           R"({"code":0,"code":0,"data":{"url":"u"}})",  // a repeated key
           R"({"code":2147483648,"data":{"url":"u"}})",  // outside 32 bits
           R"({"code":"0","data":{"url":"u"}})",         // a text
           R"({"data":{"url":"u"}})",                    // no code
           R"({"code":0,"data":{"url":5}})",             // a number for the url
           R"({"code":1,"data":{"url":"u"}})",           // refused by the mirror
           R"({"code":0,"data":null})",
           R"({"code":0,"data":{"url":""}})",
           R"({"code":0})",
           "not json",
       }) {
    EXPECT_FALSE(read_mirror_reply(unusable)) << unusable;
  }
}

}  // namespace
}  // namespace sonvex_core::about
