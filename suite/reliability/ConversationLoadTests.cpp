// Beaconer under load, as a program: one conversation of two hundred commands, and launches with a
// package registry of five thousand records. Time and memory are judged against a reference
// launch of the same program on the same machine, so that a busy machine slows both alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Beaconer/launch/OVForceCheckin.h"
#include "Beaconer/packages/OVPackageLedger.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;

namespace {

// The immediate answer to an install command carries the command's own type.
constexpr int32_t kInstallApplication = 20;

// The sanitizers' quarantine holds on to freed memory, so memory is judged without them only
// (g++ names AddressSanitizer with a macro, clang with a feature).
#if defined(__has_feature)
#define OV_ADDRESS_SANITIZER __has_feature(address_sanitizer)
#else
#define OV_ADDRESS_SANITIZER 0
#endif
#if defined(__SANITIZE_ADDRESS__) || OV_ADDRESS_SANITIZER
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

class ConversationLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    home.installBeaconerJob();
    package = home.server().publishPackage("tool.zip", zip);
  }

  ChildProgram::Result launch() {
    ChildProgram::Result result = home.launchBeaconer(std::chrono::minutes(5));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << ovTestReadFile(home.logFile()).substr(0, 4000);
    return result;
  }

  void forceNextLaunch() {
    ASSERT_TRUE(
        ovu_writePropertyList(ovu_forceCheckinFileURL(home.settings()),
                              OVPlistValue(OVPlistDictionary{{"initiatedByServer", true}})));
  }

  void enqueueInstall(const std::string& uuid, const std::string& bundleID) {
    home.server().enqueueCheckin(*CheckinAnswers::install(
        uuid, "hash-" + uuid, {{bundleID, "1.0", "Tool", package, ovTestSHA256Hex(zip)}}));
  }

  size_t commandFilesForTheRunner() {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(
             getScriptsInputDirectoryURL(home.settings(), "root", std::nullopt))) {
      count += entry.path().filename().string().starts_with("command_");
    }
    return count;
  }

  static void report(const char* what, const ChildProgram::Result& result) {
    std::printf("%s: %lld ms, %lld ms of processor time, peak memory %ld KiB\n", what,
                static_cast<long long>(result.elapsed.count()),
                static_cast<long long>(result.processorTime.count()), result.peakMemoryKiB);
  }

  BeaconerHome home{OV_BEACONER_PROGRAM};
  const std::string zip = ovTestZipArchive({{"payload", "tool"}});
  std::string package;
};

// Two hundred install commands, one per answer: each request carries the result of the command
// before it, all over one TLS connection, and every command reaches the runner. The reference is
// a conversation of twenty commands in the same home.
TEST_F(ConversationLoad, TwoHundredCommandsInOneConversationOverOneConnection) {
  constexpr int kReferenceCommands = 20;
  constexpr int kCommands = 200;
  for (int i = 0; i < kReferenceCommands; ++i) {
    enqueueInstall("REFERENCE-" + std::to_string(i), "com.example.reference" + std::to_string(i));
  }
  const ChildProgram::Result reference = launch();
  ASSERT_EQ(home.server().checkinExchanges().size(), static_cast<size_t>(kReferenceCommands + 1));

  for (int i = 0; i < kCommands; ++i) {
    enqueueInstall("LOAD-" + std::to_string(i), "com.example.load" + std::to_string(i));
  }
  forceNextLaunch();
  const size_t exchangesBefore = home.server().checkinExchanges().size();
  const size_t connectionsBefore = home.server().handshakeCount();
  const ChildProgram::Result load = launch();
  report("conversation of 21 exchanges", reference);
  report("conversation of 201 exchanges", load);

  const std::vector<ManagementServer::CheckinExchange> sent = home.server().checkinExchanges();
  ASSERT_EQ(sent.size() - exchangesBefore, static_cast<size_t>(kCommands + 1));
  for (int i = 1; i <= kCommands; ++i) {
    const auto& request = sent[exchangesBefore + i].request;
    ASSERT_TRUE(request && request->hasCommandResult()) << "exchange " << i;
    EXPECT_EQ(request->commandResult()->command()->type(), kInstallApplication);
    EXPECT_EQ(request->commandResult()->command()->commandUuid(), "LOAD-" + std::to_string(i - 1));
  }
  EXPECT_EQ(home.server().handshakeCount() - connectionsBefore, 1u);
  EXPECT_EQ(commandFilesForTheRunner(), static_cast<size_t>(kReferenceCommands + kCommands));

  // Ten times the exchanges may cost ten times the processor time (measured: four to fifteen
  // times on a busy machine, the reference's being small), with room, but not the hundred times
  // of a cost that grows with the exchanges before; and the conversation holds on to nothing per
  // exchange that would show in the memory it needs (measured: 6 MiB more). Processor time,
  // which a busy machine does not stretch as it does the time on the clock.
  EXPECT_LT(load.processorTime, reference.processorTime * 30);
  if (kMemoryIsMeasured) {
    EXPECT_LT(load.peakMemoryKiB, reference.peakMemoryKiB + 12 * 1024);
  }
}

// A registry of five thousand packages is loaded, changed and saved whole by a launch that installs
// one more package, within bounds of the same launch with an empty registry.
TEST_F(ConversationLoad, ARegistryOfFiveThousandPackages) {
  constexpr int kPackages = 5000;
  enqueueInstall("REFERENCE", "com.example.reference");
  const ChildProgram::Result reference = launch();

  OVPackageRegistryArchive::Packages packages;
  for (int i = 0; i < kPackages; ++i) {
    const std::string bundleID = "com.example.package" + std::to_string(i);
    packages[bundleID] = std::make_shared<OVPackageInfo>(
        bundleID, "1." + std::to_string(i), "Package " + std::to_string(i),
        ovTestSHA256Hex(bundleID), std::string(OVPackageInfo::kStateInstalled));
  }
  std::optional<std::string> archive = OVPackageRegistryArchive::archivedData(packages);
  ASSERT_TRUE(archive);
  // A home an earlier version left: the registry alone.
  for (const OVStoredFile* file : {&kOVPackageLedgerJournalFile, &kOVPackageLedgerSnapshotFile}) {
    std::filesystem::remove(OVStoredRecord(*file, home.settings()).path());
  }
  ovTestWriteFile(OVPackageLedger::registryURL(home.settings()), *archive);

  enqueueInstall("LARGE", "com.example.large");
  forceNextLaunch();
  const ChildProgram::Result large = launch();
  report("launch with an empty registry", reference);
  report("launch with a registry of 5000 packages", large);
  std::printf("registry file: %zu bytes\n", archive->size());

  // As the next launch reads it: the file and its journal.
  const OVPackageLedger saved(home.settings());
  EXPECT_EQ(saved.records().size(), static_cast<size_t>(kPackages + 1));
  EXPECT_TRUE(saved.record("com.example.large"));

  // Reading the five thousand records once costs processor time (each change goes to the
  // journal), but far less than twenty launches of the reference.
  EXPECT_LT(large.processorTime, reference.processorTime * 20);
  if (kMemoryIsMeasured) {
    EXPECT_LT(large.peakMemoryKiB, reference.peakMemoryKiB + 64 * 1024);
  }
}

}  // namespace
