#include "foundation/platform/OVLocalSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/OVTestHome.h"

namespace {

using namespace std::chrono_literals;

// Where a message cannot go, the sender learns it at once, with the reason.
TEST(OVLocalSocketTests, AMessageToNoListenerFailsWithTheReason) {
  OVTestHome home;
  const std::filesystem::path stale = home.path() / "stale.socket";
  std::ofstream(stale) << "not a socket";
  const std::filesystem::path tooLong = home.path() / std::string(120, 'x');
  struct Case {
    std::filesystem::path socket;
    int errnum;
  };
  for (const Case& c : {Case{home.path() / "missing.socket", ENOENT}, Case{stale, ECONNREFUSED},
                        Case{tooLong, ENAMETOOLONG}}) {
    SCOPED_TRACE(c.socket.string());
    OVError error;
    EXPECT_FALSE(ovu_sendLocalMessage(c.socket, "show\n", 2s, &error));
    EXPECT_EQ(error.code, c.errnum) << error.description;
    EXPECT_NE(error.description.find(c.socket.string()), std::string::npos) << error.description;
  }
  OVError error;
  EXPECT_FALSE(ovu_listenLocalSocket(tooLong, &error));
  EXPECT_EQ(error.code, ENAMETOOLONG);
}

}  // namespace
