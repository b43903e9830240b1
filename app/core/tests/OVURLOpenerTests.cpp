/*
 * Runs the command-based URL opener against a small shell script and reads back what the script
 * was given. The fixture puts the script into the settings as the opener command, and the opener
 * adds the URL as the last argument. The record file exists only if the script ran, which is how
 * the refusals are told from launches.
 */
#include "app/core/OVURLOpener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// An opener that writes its arguments, one per line after their count, into a file.
class OVURLOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovTestWriteFile(script(),
                    "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                    "done; } > '" +
                        record().string() + "'\n");
    ::chmod(script().c_str(), 0700);
    // The command is a list of a program and its fixed arguments, so the script should count two
    // arguments: "--new-window" and the URL.
    home_.settings().urlOpenerCommand = {script().string(), "--new-window"};
  }
  fs::path script() const { return home_.path() / "opener.sh"; }
  fs::path record() const { return home_.path() / "opened.txt"; }

  OVTestHome home_;
};

TEST_F(OVURLOpenerTest, TheURLIsOneArgumentWhateverItHolds) {
  auto opener = ovu_commandURLOpener(home_.settings());
  // Quotes, "&", "$(...)" and ";" would be acted on by a shell; the record must show them
  // unchanged in a single argument.
  const std::string url = "https://mdm.example/profile?a='x'&b=$(touch%20y);c=z#f";
  OVError error;
  ASSERT_TRUE(opener->openURL(url, &error)) << error.description;
  EXPECT_EQ(ovTestReadFile(record()), "2\n--new-window\n" + url + "\n");
}

TEST_F(OVURLOpenerTest, OnlyHttpsPagesAreOpened) {
  auto opener = ovu_commandURLOpener(home_.settings());
  // The scheme alone is not enough: "https:relative" has no host, 99999 is above the highest port
  // 65535, and "[::1" lacks its closing bracket.
  for (const char* refused :
       {"http://mdm.example/profile", "file:///etc/passwd", "javascript:alert(1)", "https:relative",
        "not a url", "", "https://mdm.example:99999/profile", "https://[::1/profile"}) {
    OVError error;
    EXPECT_FALSE(opener->openURL(refused, &error)) << refused;
    EXPECT_EQ(error.code, EINVAL) << refused;
  }
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(OVURLOpenerTest, AnOpenerThatFailsOrIsMissingIsAnError) {
  // This program starts but exits with 1, and that status must reach the error's description.
  home_.settings().urlOpenerCommand = {"/bin/false"};
  OVError error;
  EXPECT_FALSE(ovu_commandURLOpener(home_.settings())->openURL("https://a.example/", &error));
  EXPECT_THAT(error.description, HasSubstr("status 1"));

  home_.settings().urlOpenerCommand = {(home_.path() / "missing").string()};
  EXPECT_FALSE(ovu_commandURLOpener(home_.settings())->openURL("https://a.example/", &error));
}

}  // namespace
