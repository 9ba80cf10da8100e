// The one loopback rule: plain http is accepted for these hosts and no proxy is used for them.
#include "base/loopback.h"

#include <gtest/gtest.h>

namespace proctor {
namespace {

struct LoopbackCase {
  std::string_view host;
  bool loopback;
};

TEST(LoopbackTest, OnlyAddressesThatStayOnThisMachineAndTheNameLocalhost) {
  constexpr LoopbackCase kCases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"[::1]", true},
      {"::1", true},
      {"[0:0:0:0:0:0:0:1]", true},
      // An IPv4-mapped address reaches 127.0.0.1 over a dual-stack socket.
      {"[::ffff:127.0.0.1]", true},
      {"::FFFF:127.1.2.3", true},
      {"[::ffff:7f00:1]", true},
      {"[::ffff:10.0.0.1]", false},
      {"[::2]", false},
      {"[::127.0.0.1]", false},  // IPv4-compatible, deprecated: not loopback
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"127.1", false},       // inet_aton would read 127.0.0.1; a URL parser may not
      {"0127.0.0.1", false},  // octal to some parsers
      {"127.0.0.256", false},
      {"127.0.0.1.example.com", false},
      {"localhost.example.com", false},
      {"localhost.", false},
      {"[::1", false},
      {"", false},
  };
  for (const auto& testCase : kCases) {
    EXPECT_EQ(isLoopbackHost(testCase.host), testCase.loopback) << testCase.host;
  }
}

}  // namespace
}  // namespace proctor
