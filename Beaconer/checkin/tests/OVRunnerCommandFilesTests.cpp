// The command files Beaconer hands the runner and the answers it takes back, on real files in a
// temporary home with a real signing key; nothing here downloads.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVCommandHandler.h"
#include "Beaconer/checkin/OVCommandRequestSaver.h"
#include "foundation/storage/OVApplicationData.h"
#include "protocol/command/CommandRoot.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVRecordingSignalEmitter.h"
#include "testsupport/OVRunnerDouble.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestSigningKey.h"

namespace fs = std::filesystem;
using Signal = OVRecordingSignalEmitter::Signal;

namespace {

class OVRunnerCommandFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovTestProvisionSigningKey(home_, "0123456789ABCDEF");
    fs::create_directories(input());
    fs::create_directories(getScriptsOutputDirectoryURL(settings(), "root", std::nullopt));
    fs::create_directories(getPackageCacheDirectoryURL(settings()));
  }

  const OVSettings& settings() { return home_.settings(); }
  fs::path input() { return getScriptsInputDirectoryURL(settings(), "root", std::nullopt); }

  OVCommandContext context() {
    return OVCommandContext{.settings = settings(),
                            .ledger = ledger_,
                            .notifications = std::make_shared<OVPackageNotifications>(signals_),
                            .downloads = std::make_shared<OVDownloadManager>(
                                OVDownloadManager::Options::fromSettings(settings(), nullptr)),
                            .notes = std::make_shared<OVPackageNotes>(settings())};
  }

  // One application of an install request; what is not given is left out of the message, as a
  // server may send it although the schema requires it.
  static std::shared_ptr<const InstallAppRequest_InstallApp> app(
      const std::string& bundleID, std::optional<std::string> url,
      std::optional<std::string> version, std::optional<std::string> signature) {
    App_AppIdentifier_Builder identifier = App_AppIdentifier::builder();
    identifier.setAppType(2).setBundleId(bundleID);
    if (version) identifier.setVersionId(*version);
    App_Builder application = App::builder();
    application.setIdentifier(identifier.buildPartial())
        .setName("App " + bundleID)
        .setAppManaged(true)
        .setAppRequired(false);
    if (url) application.setInstallUrl(*url);
    InstallAppRequest_InstallApp_Builder element = InstallAppRequest_InstallApp::builder();
    element.setIdentifier(identifier.buildPartial())
        .setAvailability(1)
        .setApp(application.buildPartial());
    if (signature) element.setSignature(*signature);
    return element.buildPartial();
  }

  OVTestHome home_;
  std::shared_ptr<OVPackageLedger> ledger_ = std::make_shared<OVPackageLedger>(settings());
  std::shared_ptr<OVRecordingSignalEmitter> signals_ = std::make_shared<OVRecordingSignalEmitter>();
};

// The result made from the runner's inventory answer may not reach the server (the exchange
// fails, the launch ends): the answer stays until the server has accepted that result.
TEST_F(OVRunnerCommandFilesTest, AnInventoryAnswerStaysUntilTheServerAcceptedItsResult) {
  OVCommandHandler first("SERIAL-1", context());
  OVError error;
  ASSERT_TRUE(first.handleCommandFromResponse(*CheckinAnswers::command(3, "INV-1", "h"), &error))
      << error;
  OVRunnerDouble runner(settings());
  runner.setInventory({{"com.a", "1.0", "App A"}});
  const auto handled = runner.processInputFolder();
  ASSERT_EQ(handled.size(), 1u);
  ASSERT_TRUE(handled[0].accepted) << handled[0].detail;

  auto result = first.prepareCommandResult();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->command()->commandUuid(), "INV-1");
  EXPECT_EQ(result->status(), 1);
  EXPECT_TRUE(first.hasWaitingResults());

  // The next launch, the result never delivered: the same answer gives the same result.
  OVCommandHandler second("SERIAL-1", context());
  auto again = second.prepareCommandResult();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->command()->commandUuid(), "INV-1");
  EXPECT_EQ(again->command()->type(), 3);
  second.resultDelivered();

  EXPECT_FALSE(second.hasWaitingResults());
  EXPECT_EQ(OVCommandHandler("SERIAL-1", context()).prepareCommandResult(), nullptr);
}

// The command file is the runner's from the moment it is written: a command the server sends
// again neither rewrites it nor starts its downloads again.
TEST_F(OVRunnerCommandFilesTest, ACommandAlreadyHandedOverIsNotWrittenAgain) {
  const std::string earlier = "the file the runner may be reading";
  struct Case {
    const char* name;
    std::shared_ptr<const MacOSCheckinResponse> answer;
  };
  const Case cases[] = {
      {"inventory", CheckinAnswers::command(3, "CMD-1", "h")},
      {"install", CheckinAnswers::install(
                      "CMD-2", "h",
                      {{"com.x", "1.0", "X", "https://127.0.0.1:1/x.zip", std::string(64, 'a')}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file =
        input() / ("command_" + c.answer->commandRequest()->command()->commandUuid() + ".plist");
    ovTestWriteFile(file, earlier);
    OVCommandRequestSaver saver(context());
    OVError error;
    EXPECT_TRUE(saver.saveCommandRequest(*c.answer->commandRequest(), std::stop_token(), &error));
    EXPECT_EQ(ovTestReadFile(file), earlier);
  }
  EXPECT_EQ(ledger_->state("com.x"), OVPackageState::Invalid);
  EXPECT_TRUE(signals_->signals().empty());
}

TEST_F(OVRunnerCommandFilesTest, OnlyInventoryAndInstallCommandsAreHandedToTheRunner) {
  for (const int32_t type : {1, 5, 9, 22}) {
    SCOPED_TRACE(type);
    OVCommandRequestSaver saver(context());
    OVError error;
    EXPECT_FALSE(saver.saveCommandRequest(
        *CheckinAnswers::command(type, "CMD-" + std::to_string(type), "h")->commandRequest(),
        std::stop_token(), &error));
    EXPECT_EQ(error.domain, kOVProtocolErrorDomain);
    EXPECT_EQ(error.code, kOVProtocolErrorUnexpectedAnswer);
    EXPECT_EQ(error.description, "saveCommandWithType: the command with type " +
                                     std::to_string(type) + " is not supported");
  }
  EXPECT_TRUE(fs::is_empty(input()));
}

// Only a package that can be checked once it arrives is downloaded, and only once at a time.
TEST_F(OVRunnerCommandFilesTest, AppsThatCannotBeCheckedOrAreUnderWayAreNotDownloaded) {
  const std::string digest(64, 'a');
  ASSERT_EQ(ledger_->takeFromCommand({{"com.busy", "0.9", "Busy", digest}}).size(), 1u);
  auto request =
      InstallAppRequest::builder()
          .addInstallApps(app("com.ok", "https://h/ok.zip", "1.0", digest))
          .addInstallApps(app("com.unsigned", "https://h/unsigned.zip", "1.0", std::nullopt))
          .addInstallApps(app("com.nourl", std::nullopt, "1.0", digest))
          .addInstallApps(app("com.noversion", "https://h/v.zip", std::nullopt, digest))
          .addInstallApps(app("com.busy", "https://h/busy.zip", "1.0", digest))
          .buildPartial();

  OVCommandRequestSaver saver(context());
  const auto downloads = saver.preparePackagesToDownloadFromAppRequest(*request);

  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].package.bundleID, "com.ok");
  EXPECT_EQ(downloads[0].url, "https://h/ok.zip");
  EXPECT_EQ(ledger_->state("com.ok"), OVPackageState::InProgress);
  for (const char* skipped : {"com.unsigned", "com.nourl", "com.noversion"}) {
    EXPECT_EQ(ledger_->state(skipped), OVPackageState::Invalid) << skipped;
  }
  // The download under way keeps its record as it was.
  EXPECT_EQ(OVPackageLedger(settings()).record("com.busy")->version(), "0.9");
  EXPECT_EQ(signals_->signals(),
            (std::vector<Signal>{{kOVPackageDownloadingSignal, "App com.ok", "com.ok"}}));
}

// The server hears that an install was taken only once its packages are on record, so that a
// launch killed after telling it leaves packages to give up rather than none; the queued work
// then downloads those, without taking them again. Neither the handler nor the work holds the
// answer's parse once the packages are read out of it.
TEST_F(OVRunnerCommandFilesTest, AnInstallIsOnRecordBeforeTheServerIsToldItWasTaken) {
  OVCommandHandler handler("SERIAL-1", context());
  // As the network gives it: parsed from its bytes.
  const ovpb::Encoding bytes =
      CheckinAnswers::install(
          "TAKEN", "h",
          {{"com.taken", "1.0", "Taken", "https://127.0.0.1:1/taken.zip", std::string(64, 'a')}})
          ->data();
  std::shared_ptr<const MacOSCheckinResponse> answer = MacOSCheckinResponse::parseFromData(
      std::span(bytes.data(), bytes.size()), CommandRoot::extensionRegistry());
  const std::weak_ptr<const CommandRequest> parsedCommand = answer->commandRequest();
  const std::weak_ptr<const InstallAppRequest_InstallApp> parsedPackage =
      answer->commandRequest()->getExtension(InstallAppRequest::request())->installApps().at(0);
  std::optional<OVImmediateCommandResult> immediate =
      handler.prepareImmediateResultFromResponse(answer);
  ASSERT_TRUE(immediate);
  EXPECT_FALSE(answer);
  EXPECT_TRUE(parsedCommand.expired());
  EXPECT_TRUE(parsedPackage.expired());

  const OVPackageLedger onDisk(settings());
  EXPECT_EQ(onDisk.state("com.taken"), OVPackageState::InProgress);
  const std::optional<OVPackageLedger::Times> times = onDisk.handoffTimes("com.taken");
  ASSERT_TRUE(times);
  EXPECT_TRUE(times->takenInHand);
  EXPECT_FALSE(times->handedOver);

  OVError error;
  EXPECT_TRUE(immediate->work(std::stop_token(), &error));
  EXPECT_EQ(ledger_->state("com.taken"), OVPackageState::Error);
  EXPECT_EQ(signals_->signals(),
            (std::vector<Signal>{{kOVPackageDownloadingSignal, "Taken", "com.taken"},
                                 {kOVPackageInstallationFailedSignal, "Taken", "com.taken"}}));
  // Its failure waits to be reported to the server.
  EXPECT_TRUE(handler.hasWaitingRefusals());
}

}  // namespace
