#include "sonvex-protocol/handshake.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonvex_protocol {
namespace {

// The phone application is built against these exact bytes; a change here
// would lock every phone out.
TEST(Handshake, TextsAreTheOnesThePhoneSpeaks) {
  EXPECT_EQ(std::string(kGreeting.begin(), kGreeting.end()), "SonvexCheck1");
  EXPECT_EQ(std::string(kGreetingReply.begin(), kGreetingReply.end()), "SonvexCheck2");
}

}  // namespace
}  // namespace sonvex_protocol
