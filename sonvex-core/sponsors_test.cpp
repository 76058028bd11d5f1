// The sponsor query's signature and body, and the reply's decoding. The request
// itself runs against a fixture in tests/desktop/about_test.sh.
#include "sonvex-core/sponsors.hpp"

#include <gtest/gtest.h>

namespace sonvex_core::about {
namespace {

TEST(Sponsors, SignsThePlainParametersAndWritesTheBodyInOrder) {
  // md5 of tok + "params" + {"page":"1","per_page":"100"} + "ts" + 1700000000 + "user_id" + u1
  EXPECT_EQ(sponsor_signature("tok", "u1", 1700000000), "f83e08c4b7c37d5b1b1cad27b92a6783");
  EXPECT_EQ(sponsor_request_body("tok", "u\"1", 1700000000),
            R"({"params":"{\"page\":\"1\",\"per_page\":\"100\"}","sign":")" +
                sponsor_signature("tok", "u\"1", 1700000000) +
                R"(","ts":1700000000,"user_id":"u\"1"})");
}

TEST(Sponsors, DecodesTheReplyByItsMarkOrCharset) {
  struct Case {
    std::string body;
    const char* content_type;
    const char* text;
  };
  for (const auto& c : {
           Case{"Zo\xC3\xAB", "application/json", "Zo\xC3\xAB"},
           Case{"Zo\xEB", "application/json; charset=ISO-8859-1", "Zo\xC3\xAB"},
           Case{std::string("\xFF\xFEZ\0o\0\xEB\0", 8), "text/plain; charset=latin1", "Zo\xC3\xAB"},
           Case{std::string("\xFE\xFF\0Z\0o\0\xEB", 8), "", "Zo\xC3\xAB"},
           Case{"\xEF\xBB\xBFZo\xC3\xAB", "text/plain; charset=latin1", "Zo\xC3\xAB"},
           Case{"Zo\xFF", "", "Zo\xEF\xBF\xBD"},
       }) {
    EXPECT_EQ(decode_reply_text(c.body, c.content_type), c.text) << c.content_type;
  }
}

}  // namespace
}  // namespace sonvex_core::about
