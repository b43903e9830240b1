/*
 * Drives the script registry and its entries with real property lists in a temporary home.
 * Registry tests add entries under a configuration, save, then read the stored dictionary back or
 * load a new registry from it. Damage tests first give a check-in policy the hash "h1", then
 * construct a script manager, since construction is what loads the registry and decides whether
 * that hash is cleared. The closing tests work on entries in memory: which one is picked to run,
 * how completion is recorded and when download waiters are called.
 */
#include "Beaconer/checkin/OVScriptConfigs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVScriptManager.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVFailingReads.h"
#include "testsupport/OVScriptedTransport.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The default configuration id equals the id of the fixture's config_, so an entry made without
// one is found again under "config-1". Tests keep the returned pointer and compare it with what
// the registry hands back, which checks for the same object and not for equal contents.
std::shared_ptr<OVScriptInfo> entry(const std::string& uuid, const std::string& url,
                                    const std::string& config = "config-1") {
  return OVScriptInfo::initWithURL(OVURL::URLWithString(url), uuid, config);
}

class OVScriptConfigsTest : public ::testing::Test {
 protected:
  // The tests write, link and create files directly at their paths, and such calls do not create a
  // missing parent folder.
  void SetUp() override { fs::create_directories(home_.dataFolder()); }
  const OVSettings& settings() { return home_.settings(); }

  OVTestHome home_;
  // Its name, "Nightly", is what the registry stores as "Name" beside the entries of the
  // configuration.
  std::shared_ptr<const Configuration> config_ = CheckinAnswers::envelope("config-1", 0, "Nightly");
};

TEST_F(OVScriptConfigsTest, ADeliveryWithTheSameURLKeepsTheEntryAndANewURLReplacesIt) {
  OVScriptConfigs registry(settings());
  auto first = entry("s-1", "https://h.example/Script.txt");
  registry.addScript(first, *config_);

  OVConsoleRecorder console;
  // The URL differs from the first in letter case alone, in the path as well as the host, and
  // counts as the same. The new entry is dropped, so whatever state the first has gathered is
  // kept.
  registry.addScript(entry("s-1", "HTTPS://H.EXAMPLE/script.TXT"), *config_);
  EXPECT_EQ(registry.getScript("s-1", "config-1"), first);
  EXPECT_TRUE(console.contains("script exists s-1:"));

  auto moved = entry("s-1", "https://h.example/other.txt");
  registry.addScript(moved, *config_);
  EXPECT_EQ(registry.getScript("s-1", "config-1"), moved);
  // An entry is found by script and configuration together; the right script id under another
  // configuration gives null.
  EXPECT_EQ(registry.getScript("s-1", "config-2"), nullptr);

  registry.addScript(entry("s-2", "https://h.example/two.txt"), *config_);
  registry.removeScript("s-1", "config-1");
  EXPECT_EQ(registry.getScript("s-1", "config-1"), nullptr);
  ASSERT_TRUE(registry.save());
  EXPECT_NE(ovu_readPropertyListDictionary(OVScriptConfigs::fileURL(settings()))->find("config-1"),
            nullptr);
  // The configuration outlives its last script: its dictionary still holds "Name".
  registry.removeScript("s-2", "config-1");
  ASSERT_TRUE(registry.save());
  const std::optional<OVPlistDictionary> stored =
      ovu_readPropertyListDictionary(OVScriptConfigs::fileURL(settings()));
  ASSERT_TRUE(stored);
  // Comparing the whole dictionary also shows that neither removed script left an empty entry
  // behind.
  EXPECT_EQ(*stored, (OVPlistDictionary{{"config-1", OVPlistDictionary{{"Name", "Nightly"}}}}));
}

TEST_F(OVScriptConfigsTest, TheFileHoldsTheRecordKeysAndEveryLoadedEntryStartsUndownloaded) {
  OVScriptConfigs registry(settings());
  auto done = entry("s-1", "https://h.example/a.txt");
  // One entry is downloaded and started, the other failed with an error, so that loading has a
  // download state to reset in both and a start to keep in one.
  done->downloadComplete(OVScriptDownloadState::Downloaded, std::nullopt);
  done->start();
  registry.addScript(done, *config_);
  auto failed = entry("s-2", "https://h.example/b.txt");
  OVError error;
  ovu_setError(&error, "com.orvane.script.error", 600, "Script decrypt error");
  failed->downloadComplete(OVScriptDownloadState::Failed, error);
  registry.addScript(failed, *config_);
  ASSERT_TRUE(registry.save());

  auto stored = ovu_readPropertyListDictionary(OVScriptConfigs::fileURL(settings()));
  ASSERT_TRUE(stored);
  const OVPlistDictionary& config = *stored->find("config-1")->dictionary();
  EXPECT_EQ(*config.find("Name")->string(), "Nightly");
  const OVPlistDictionary& first = *config.find("s-1")->dictionary();
  std::vector<std::string> keys;
  for (const auto& [key, value] : first) keys.push_back(key);
  // The comparison is exact, in the order the dictionary yields its keys: adding, dropping or
  // moving a stored key fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"download_state", "configUUID", "uuid", "startedAt",
                                            "scriptURL", "code"}));
  EXPECT_EQ(*first.find("download_state")->integer(), 2);
  EXPECT_EQ(*first.find("scriptURL")->string(), "https://h.example/a.txt");

  // Loading through the registry is what resets the download state: s-1 was stored as 2 and still
  // comes back as not downloaded. Reading a single entry from its dictionary keeps the stored
  // number, as the next test shows.
  auto loaded = OVScriptConfigs::initFromFile(settings());
  for (const char* uuid : {"s-1", "s-2"}) {
    auto reloaded = loaded->getScript(uuid, "config-1");
    ASSERT_NE(reloaded, nullptr) << uuid;
    EXPECT_EQ(reloaded->download_state(), OVScriptDownloadState::NotDownloaded);
    EXPECT_FALSE(reloaded->download_error());
  }
  // The start outlives the reload although the download state does not, so a script under way is
  // still known as running after a relaunch.
  EXPECT_TRUE(loaded->getScript("s-1", "config-1")->isRunning());

  EXPECT_FALSE(loaded->wasDamaged());
}

// A download state is stored as its number; a number that names no state is skipped like a
// value of the wrong kind, and the rest of the entry still applies.
TEST_F(OVScriptConfigsTest, DownloadStatesAreReadByTheirNumbersOnly) {
  const struct {
    OVPlistValue stored;
    OVScriptDownloadState expected;
    const char* logged;  // "" when nothing is skipped
  } cases[] = {
      {OVPlistValue(0), OVScriptDownloadState::NotDownloaded, ""},
      {OVPlistValue(1), OVScriptDownloadState::Downloading, ""},
      {OVPlistValue(2), OVScriptDownloadState::Downloaded, ""},
      {OVPlistValue(3), OVScriptDownloadState::Failed, ""},
      {OVPlistValue(7), OVScriptDownloadState::NotDownloaded, "7 is no download state"},
      {OVPlistValue(-1), OVScriptDownloadState::NotDownloaded, "-1 is no download state"},
      {OVPlistValue("2"), OVScriptDownloadState::NotDownloaded, "expected a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    OVConsoleRecorder console;
    // The uuid stands after the download state, so finding it applied shows that reading went on
    // past a skipped value.
    auto loaded = OVScriptInfo::initFromDictionary(
        OVPlistDictionary{{"download_state", c.stored}, {"uuid", "s-1"}});
    EXPECT_EQ(ovu_downloadStateNumber(loaded->download_state()),
              ovu_downloadStateNumber(c.expected));
    EXPECT_EQ(loaded->uuid(), "s-1");
    if (*c.logged != '\0') {
      EXPECT_TRUE(
          console.contains(std::string("Skipping the value of key download_state: ") + c.logged));
    } else {
      EXPECT_FALSE(console.contains("Skipping"));
    }
  }
}

// A registry that cannot be read is set aside, not overwritten, and the policy forgets its
// hash: otherwise the server, told that the device holds the lost scripts, never sends them
// again.
TEST_F(OVScriptConfigsTest, ADamagedRegistryIsSetAsideAndMakesTheServerSendEverythingAgain) {
  OVScriptConfigs registry(settings());
  registry.addScript(entry("s-1", "https://h.example/a.txt"), *config_);
  ASSERT_TRUE(registry.save());
  const fs::path file = OVScriptConfigs::fileURL(settings());
  const std::string saved = ovTestReadFile(file);
  const fs::path aside = file.string() + ".damaged";

  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"random bytes",
       [&] { ovTestWriteFile(file, std::string("\x93\x07zq\xff\x00\x41\x9c", 8)); }},
      {"cut short", [&] { ovTestWriteFile(file, saved.substr(0, saved.size() / 2)); }},
      {"1 GiB",
       [&] {
         // Growing the file fills it with zero bytes, so a complete property list is followed by
         // padding up to 1,073,741,824 bytes. The valid beginning does not save it from counting
         // as damaged.
         ovTestWriteFile(file, saved);
         fs::resize_file(file, uintmax_t{1} << 30);
       }},
      {"fifo",
       [&] {
         // mkfifo fails on a path that exists. A plain blocking open of a fifo for reading waits
         // until a writer comes, so a loader that did this would hang here instead of failing.
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copy set aside by the pass before; otherwise the type check at the end could be
    // met by that older file.
    fs::remove(aside);
    c.damage();
    // Taken before the manager moves the file, and without opening it, which matters for the fifo.
    const fs::file_status damaged = fs::symlink_status(file);

    auto policy = OVCheckinPolicy::init(settings(), nullptr);
    ASSERT_TRUE(policy->updateHashFromCheckinResponse(*CheckinAnswers::idle("h1")));
    OVScriptedTransport session;
    OVScriptManager manager(session, policy, settings());

    EXPECT_TRUE(manager.scriptConfigs().wasDamaged());
    EXPECT_EQ(manager.scriptConfigs().getScript("s-1", "config-1"), nullptr);
    EXPECT_EQ(policy->checkinHash(), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    // The same type at the new path shows that the thing itself was moved: a fifo is still a fifo,
    // not a regular file with copied contents.
    EXPECT_EQ(fs::symlink_status(aside).type(), damaged.type());
  }

  // A missing registry is a new one: nothing was lost, the hash stands.
  fs::remove(aside);
  // The last pass moved the file away, so nothing stands at the registry's path when this manager
  // loads.
  auto policy = OVCheckinPolicy::init(settings(), nullptr);
  ASSERT_TRUE(policy->updateHashFromCheckinResponse(*CheckinAnswers::idle("h1")));
  OVScriptedTransport session;
  OVScriptManager manager(session, policy, settings());
  EXPECT_FALSE(manager.scriptConfigs().wasDamaged());
  EXPECT_EQ(policy->checkinHash(), "h1");
}

// The damaged file is what makes a launch ask the server for everything again, so it is moved
// aside only once the cleared hash is stored: a launch that cannot store it (a full disk)
// leaves the next launch to find the damage and ask again.
TEST_F(OVScriptConfigsTest, ADamagedRegistryStaysInPlaceUntilTheClearedHashIsStored) {
  const fs::path file = OVScriptConfigs::fileURL(settings());
  const fs::path policyFile = OVCheckinPolicy::fileURL(settings());
  const std::string damage = "<plist><dict><key>config-1</key><dict><key>s-1</key><stri";
  ovTestWriteFile(file, damage);
  OVScriptedTransport session;
  {
    SCOPED_TRACE("a launch that cannot store the policy");
    auto policy = OVCheckinPolicy::init(settings(), nullptr);
    ASSERT_TRUE(policy->updateHashFromCheckinResponse(*CheckinAnswers::idle("h1")));
    fs::remove(policyFile);
    // A folder that is not empty now stands at the policy's path, so a file can neither be written
    // there nor renamed over it. The policy file has to go first, as a folder cannot be created in
    // its place.
    fs::create_directories(policyFile / "in the way");
    OVConsoleRecorder console;
    OVScriptManager manager(session, policy, settings());
    EXPECT_TRUE(manager.scriptConfigs().wasDamaged());
    // The hash is cleared in memory even though storing it failed; what waits for the store is
    // moving the damaged file.
    EXPECT_EQ(policy->checkinHash(), "");
    EXPECT_EQ(ovTestReadFile(file), damage);
    EXPECT_TRUE(ovu_damagedCopiesOf(file).empty());
    EXPECT_TRUE(
        console.contains("Error: The re-sync for the damaged scripts.plist cannot be stored"));
    // Frees the path so that the second launch can store its policy.
    fs::remove_all(policyFile);
  }
  {
    SCOPED_TRACE("the next launch, whose policy still holds the old hash");
    auto policy = OVCheckinPolicy::init(settings(), nullptr);
    // Puts "h1" back on disk, since the folder took the place of the policy stored before.
    ASSERT_TRUE(policy->updateHashFromCheckinResponse(*CheckinAnswers::idle("h1")));
    OVScriptManager manager(session, policy, settings());
    EXPECT_TRUE(manager.scriptConfigs().wasDamaged());
    EXPECT_EQ(policy->checkinHash(), "");
    // Read from disk and not from the policy object: the first launch showed that the object may
    // hold a cleared hash that was not stored.
    const std::optional<OVPlistDictionary> stored = ovu_readPropertyListDictionary(policyFile);
    ASSERT_TRUE(stored);
    ASSERT_NE(stored->find("checkinHash"), nullptr);
    EXPECT_EQ(*stored->find("checkinHash")->string(), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    ASSERT_EQ(ovu_damagedCopiesOf(file).size(), 1u);
    EXPECT_EQ(ovTestReadFile(ovu_damagedCopiesOf(file).front()), damage);
  }
}

// A read that failed on its way (here an I/O error) says nothing of the file: it is neither
// set aside nor replaced by a registry that never saw its entries, and the hash stands.
TEST_F(OVScriptConfigsTest, ARegistryThatCannotBeReadThisTimeIsLeftAndNeverReplaced) {
  const fs::path file = OVScriptConfigs::fileURL(settings());
  ovTestLinkToAFileThatFailsEveryRead(file);
  auto policy = OVCheckinPolicy::init(settings(), nullptr);
  ASSERT_TRUE(policy->updateHashFromCheckinResponse(*CheckinAnswers::idle("h1")));
  OVScriptedTransport session;
  OVConsoleRecorder console;
  OVScriptManager manager(session, policy, settings());

  EXPECT_FALSE(manager.scriptConfigs().wasDamaged());
  // Neither damaged nor read is a third outcome beside a loaded and a damaged registry, and it is
  // the one that blocks saving.
  EXPECT_FALSE(manager.scriptConfigs().wasRead());
  EXPECT_EQ(policy->checkinHash(), "h1");
  EXPECT_TRUE(console.contains("Error: Error loading scripts:"));

  // The registry still takes entries in memory, which gives the save something to write and makes
  // its refusal meaningful.
  manager.scriptConfigs().addScript(entry("s-2", "https://h.example/b.txt"), *config_);
  OVError error;
  EXPECT_FALSE(manager.save(&error));
  EXPECT_FALSE(manager.registrySaved());
  EXPECT_TRUE(console.contains("Error: The script registry cannot be saved"));
  // A save that put a new file in place would have replaced the link.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_TRUE(ovu_damagedCopiesOf(file).empty());
}

TEST_F(OVScriptConfigsTest, SelectionSkipsFailedEntriesAndTracksTheRunningOne) {
  OVScriptConfigs registry(settings());
  auto failed = entry("s-1", "https://h.example/a.txt");
  failed->downloadComplete(OVScriptDownloadState::Failed, std::nullopt);
  auto next = entry("s-2", "https://h.example/b.txt");
  registry.addScript(failed, *config_);
  registry.addScript(next, *config_);

  EXPECT_EQ(registry.scriptRunning(), nullptr);
  // s-1 was added first but failed, so s-2 is chosen, although its own download has not begun.
  EXPECT_EQ(registry.scriptToRun(), next);
  next->start();
  EXPECT_FALSE(next->scheduledAt());
  EXPECT_EQ(registry.scriptRunning(), next);
  // With s-2 running and s-1 failed, nothing is left to start.
  EXPECT_EQ(registry.scriptToRun(), nullptr);

  // The completion time is the result file's; a second completion keeps the first time.
  const fs::path result = home_.dataFolder() / "result_s-2.plist";
  // The unnamed stream closes at the end of the statement, so its write is done before the time is
  // set below and cannot move it again.
  std::ofstream(result) << "x";
  // Three hours back keeps the file's time well apart from the present, so a completion stamped
  // with the current time would fail.
  const auto written = fs::file_time_type::clock::now() - 3h;
  fs::last_write_time(result, written);
  next->complete(4, result);
  ASSERT_TRUE(next->completedAt());
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before both are compared as seconds, to within a millisecond.
  const auto expected = std::chrono::file_clock::to_sys(written);
  EXPECT_NEAR(next->completedAt()->time_since_epoch().count(),
              std::chrono::duration<double>(expected.time_since_epoch()).count(), 0.001);
  const auto first = *next->completedAt();
  // The result file does not exist, yet the first time stands, while the code is replaced: 4
  // becomes 5.
  next->complete(5, home_.dataFolder() / "missing.plist");
  EXPECT_EQ(*next->completedAt(), first);
  EXPECT_EQ(next->code(), 5);
  EXPECT_EQ(registry.scriptRunning(), nullptr);
}

TEST_F(OVScriptConfigsTest, EveryWaiterOfARunningDownloadIsCalledOnceWithItsOutcome) {
  auto script = entry("s-1", "https://h.example/a.txt");
  std::vector<std::optional<long>> calls;
  auto record = [&](const std::optional<OVError>& error) {
    calls.push_back(error ? std::optional<long>(error->code) : std::nullopt);
  };
  script->waitForDownloadToComplete(record);  // nothing running: at once
  ASSERT_EQ(calls.size(), 1u);

  // Reporting the downloading state marks the download as under way and calls no one; waiters
  // added from here on are held.
  script->downloadComplete(OVScriptDownloadState::Downloading, std::nullopt);
  script->waitForDownloadToComplete(record);
  script->waitForDownloadToComplete(record);
  EXPECT_EQ(calls.size(), 1u);
  OVError error;
  ovu_setError(&error, "com.orvane.script.error", 602, "Script validation error");
  script->downloadComplete(OVScriptDownloadState::Failed, error);
  // The waiters were released by the first report, so the repeated one adds no calls: the list
  // stays at one success and two times 602.
  script->downloadComplete(OVScriptDownloadState::Failed, error);
  EXPECT_EQ(calls, (std::vector<std::optional<long>>{std::nullopt, 602, 602}));
  // Holds after a failure too, so it must not be taken as a sign that the script's content
  // arrived.
  EXPECT_TRUE(script->isDownloaded());
}

}  // namespace
