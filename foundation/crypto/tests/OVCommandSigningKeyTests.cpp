#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/crypto/OVCommandSigningKey.h"
#include "testsupport/OVTestHome.h"

namespace {

const std::string kKey = "0123456789ABCDEF";

TEST(OVCommandSigningKeyTest, KeyFileMustBeRootOwned) {
  OVTestHome home;
  OVSettings& settings = home.settings();
  EXPECT_EQ(OVSettings::defaultsFrom({}).commandSigningKeyFile,
            "/etc/orvane/com.orvane.deskhand.certkey");
  settings.commandSigningKeyFile = home.path() / "certkey";
  ovTestWriteFile(settings.commandSigningKeyFile, kKey);
  ::chmod(settings.commandSigningKeyFile.c_str(), 0600);

  if (::geteuid() == 0) {
    auto key = ovu_readCommandSigningKey(settings);
    ASSERT_TRUE(key);
    EXPECT_EQ(std::string(key->begin(), key->end()), kKey);
    ASSERT_EQ(::chown(settings.commandSigningKeyFile.c_str(), 65534, 65534), 0);
  }
  OVError error;
  EXPECT_FALSE(ovu_readCommandSigningKey(settings, &error));
  EXPECT_EQ(error.code, EPERM);

  settings.commandSigningKeyFile.clear();
  EXPECT_FALSE(ovu_readCommandSigningKey(settings));
}

}  // namespace
