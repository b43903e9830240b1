/*
 * Checks how ovu_readSilentRegistrationParams gets a URL and a token out of a managed property
 * list. The fixture points the settings at a file in the test home, small helpers put the XML
 * together, and a manual clock decides whether the token has expired. The tests look at the result
 * and at the console, since a refused file gives nothing but a logged reason. Settings, file and
 * clock have to be in place before the read, and the console is cleared between the cases of a
 * table.
 */
#include "enrolment/OVSilentRegistration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/OVManualClock.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"

namespace {

// The manual clock's start, in whole seconds.
const long long kNow = OVManualClock::kStartWallTime.count();

// Each setting is a dictionary holding its content under "value". `valueXML` goes in as it is, so
// the caller picks the element type, and an empty one leaves the key without a value.
std::string entry(const std::string& key, const std::string& valueXML) {
  return "<key>" + key + "</key><dict><key>value</key>" + valueXML + "</dict>";
}

// Without entries the inner dictionary is still there but empty, which is how the "no settings at
// all" case is made.
std::string silentFile(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>com.orvane.deskhand.silent.registration</key><dict>" +
         entries + "</dict></dict></plist>\n";
}

std::string expiry(long long seconds) {
  return entry("TokenExpiresAt", "<integer>" + std::to_string(seconds) + "</integer>");
}
const std::string kURL =
    entry("ClientRegistrationUrl", "<string>https://mdm.test/devcaps</string>");
const std::string kToken = entry("Token", "<string>zt-token-1</string>");

class OVSilentRegistrationTest : public ::testing::Test {
 protected:
  // Files written by the test belong to the user running it, so that user has to be the required
  // owner or every read would be refused.
  OVSilentRegistrationTest() {
    home.settings().silentRegistrationFile = file();
    home.settings().silentRegistrationFileOwner = ::getuid();
  }

  std::filesystem::path file() const { return home.path() / "managed/ann/complete.plist"; }
  void write(const std::string& content, mode_t mode = 0644) {
    ovTestWriteFile(file(), content);
    // An explicit chmod gives exactly the wanted mode, whatever the umask did when the file was
    // created.
    ASSERT_EQ(::chmod(file().c_str(), mode), 0);
  }
  // Takes the settings afresh at each call, so a test may change path or owner just before
  // reading.
  std::optional<OVSilentRegistrationParams> read() {
    return ovu_readSilentRegistrationParams(home.settings(), clock);
  }

  OVTestHome home;
  OVManualClock clock;
  OVConsoleRecorder console;
  // At debug level even the note about a missing file reaches the recorder.
  OVScopedLogLevel level{OVLogLevelDebug};
};

}  // namespace

TEST_F(OVSilentRegistrationTest, AValidFileGivesItsURLAndToken) {
  write(silentFile(expiry(kNow + 3600) + kURL + kToken));
  std::optional<OVSilentRegistrationParams> params = read();
  ASSERT_TRUE(params);
  EXPECT_EQ(params->clientRegistrationURL, "https://mdm.test/devcaps");
  EXPECT_EQ(params->token, "zt-token-1");
  // The token is a secret and must stay out of the log even at debug level.
  EXPECT_FALSE(console.contains("zt-token-1"));
}

// The expiry second itself still counts: a token expiring at kNow is good at kNow + 999 ms and
// outdated at kNow + 1000 ms. The value may also be text, with blanks around it, or a real number.
TEST_F(OVSilentRegistrationTest, TheTokenIsGoodUpToTheSecondOfItsExpiry) {
  struct Case {
    std::string expiresAt;
    std::chrono::milliseconds later;
    bool valid;
  };
  const std::string atNow = "<integer>" + std::to_string(kNow) + "</integer>";
  const std::vector<Case> cases = {
      {atNow, std::chrono::milliseconds(0), true},
      {atNow, std::chrono::milliseconds(999), true},
      {atNow, std::chrono::milliseconds(1000), false},
      {"<string> " + std::to_string(kNow) + " </string>", std::chrono::milliseconds(0), true},
      {"<string>" + std::to_string(kNow - 1) + "</string>", std::chrono::milliseconds(0), false},
      {"<real>" + std::to_string(kNow) + ".5</real>", std::chrono::milliseconds(0), true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expiresAt + " +" + std::to_string(test.later.count()) + " ms");
    // A new clock for each case keeps the advances from adding up.
    OVManualClock moved;
    moved.advance(test.later);
    write(silentFile(entry("TokenExpiresAt", test.expiresAt) + kURL + kToken));
    console.clear();
    EXPECT_EQ(ovu_readSilentRegistrationParams(home.settings(), moved).has_value(), test.valid);
    // The warning must appear exactly when the file is outdated, so a good file is checked for
    // silence too.
    EXPECT_EQ(console.contains("Warning: The silent registartion file is outdated"), !test.valid);
  }
}

// The checks run in the order file, expiry, URL, token, and the first failure ends the read. The
// expired file without URL shows this: only its expiry is reported.
TEST_F(OVSilentRegistrationTest, EachProblemIsLoggedInItsTurnAndGivesNothing) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const char* logged;
  };
  const std::string future = expiry(kNow + 60);
  // Mode 0664 adds the group's write bit to 0644 and 0646 adds everyone else's; their content is
  // otherwise valid, so the mode alone causes the refusal.
  const std::vector<Case> cases = {
      {"not a property list", "token=1", 0644, "Error: Failed to read silent registartion file"},
      {"an empty file", "", 0644, "Error: Failed to read silent registartion file"},
      {"not a dictionary", "<plist version=\"1.0\"><array/></plist>", 0644,
       "Error: Failed to read silent registartion file"},
      {"writable by the group", silentFile(future + kURL + kToken), 0664,
       "Error: Failed to read silent registartion file"},
      {"writable by anyone", silentFile(future + kURL + kToken), 0646,
       "Error: Failed to read silent registartion file"},
      {"no settings at all", silentFile(""), 0644, "Error: Can't get an expire date"},
      {"an expiry without value", silentFile(entry("TokenExpiresAt", "") + kURL + kToken), 0644,
       "Error: Can't get an expire date"},
      {"an expiry that is no number",
       silentFile(entry("TokenExpiresAt", "<string>soon</string>") + kURL + kToken), 0644,
       "Error: Can't get an expire date"},
      {"an expired file without URL", silentFile(expiry(kNow - 1) + kToken), 0644,
       "Warning: The silent registartion file is outdated"},
      {"no URL", silentFile(future + kToken), 0644, "Error: Can't get a client reg URL"},
      {"a URL that is no text",
       silentFile(future + entry("ClientRegistrationUrl", "<integer>1</integer>") + kToken), 0644,
       "Error: Can't get a client reg URL"},
      {"an http URL",
       silentFile(future + entry("ClientRegistrationUrl", "<string>http://mdm.test/d</string>") +
                  kToken),
       0644, "Error: The silent registration URL is not an https URL"},
      {"an https URL without host",
       silentFile(future + entry("ClientRegistrationUrl", "<string>https:///d</string>") + kToken),
       0644, "Error: Can't get a client reg URL"},
      {"no token", silentFile(future + kURL), 0644, "Error: Can't get a token"},
      {"an empty token", silentFile(future + kURL + entry("Token", "<string></string>")), 0644,
       "Error: Can't get a token"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    write(test.content, test.mode);
    console.clear();
    EXPECT_FALSE(read());
    EXPECT_TRUE(console.contains(test.logged));
    // Errors and warnings together make up all the lines, so nothing of another level was logged
    // on the way.
    EXPECT_EQ(console.lines().size(), console.count("Error: ") + console.count("Warning: "));
  }
}

TEST_F(OVSilentRegistrationTest, OnlyTheRequiredOwnersFileCounts) {
  write(silentFile(expiry(kNow + 60) + kURL + kToken));
  // Asking for another owner than the file has gives the same mismatch as a chown, which would
  // need root.
  home.settings().silentRegistrationFileOwner = ::getuid() + 1;
  EXPECT_FALSE(read());
  EXPECT_TRUE(console.contains("Error: Failed to read silent registartion file"));
  EXPECT_TRUE(console.contains("is not owned by user " + std::to_string(::getuid() + 1)));
}

// A file may be missing because nothing was written yet, because the path is empty, or because a
// part of the path is a plain file and no folder. None of these is an error, as most devices would
// have no such file to begin with.
TEST_F(OVSilentRegistrationTest, AMissingFileIsOnlyNoted) {
  for (const std::filesystem::path& missing :
       {file(), std::filesystem::path(), home.path() / "a-file/complete.plist"}) {
    SCOPED_TRACE(missing);
    ovTestWriteFile(home.path() / "a-file", "not a folder");
    home.settings().silentRegistrationFile = missing;
    console.clear();
    EXPECT_FALSE(read());
    // Comparing the whole list shows that the debug line is the only one.
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"Debug: There is no silent registartion file"});
  }
}
