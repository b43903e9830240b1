#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/crypto/OVCommandSigningKey.h"
#include "testsupport/OVTestHome.h"

namespace {

const std::string kKey = "0123456789ABCDEF";

TEST(OVCommandSigningKeyTest, KeyFileMustBelongToTheConfiguredOwner) {
  OVTestHome home;
  OVSettings& settings = home.settings();
  const OVSettings defaults = OVSettings::defaultsFrom({});
  EXPECT_EQ(defaults.commandSigningKeyFile, "/etc/orvane/com.orvane.deskhand.certkey");
  EXPECT_EQ(defaults.commandSigningKeyOwner, 0u);
  settings.commandSigningKeyFile = home.path() / "certkey";
  ovTestWriteFile(settings.commandSigningKeyFile, kKey);
  ::chmod(settings.commandSigningKeyFile.c_str(), 0600);

  // Another owner than the configured one (root by default, or a user that is not us).
  settings.commandSigningKeyOwner = ::geteuid() == 0 ? 65534 : 0;
  OVError error;
  EXPECT_FALSE(ovu_readCommandSigningKey(settings, &error));
  EXPECT_EQ(error.code, EPERM);

  settings.commandSigningKeyOwner = ::geteuid();
  auto key = ovu_readCommandSigningKey(settings);
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(key->begin(), key->end()), kKey);

  // The owner is a setting; the mode checks are not.
  ::chmod(settings.commandSigningKeyFile.c_str(), 0620);
  EXPECT_FALSE(ovu_readCommandSigningKey(settings, &error));
  EXPECT_EQ(error.code, EPERM);

  settings.commandSigningKeyFile.clear();
  EXPECT_FALSE(ovu_readCommandSigningKey(settings));
}

}  // namespace
