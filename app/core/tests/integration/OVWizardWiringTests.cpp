#include "app/core/OVWizardWiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/OVManagerEnrolment.h"
#include "app/core/OVWizardMessages.h"
#include "app/core/tests/OVWizardTestDoubles.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVUserDefaults.h"
#include "protocol/macos/MacosRoot.h"
#include "protocol/registration/RegistrationRoot.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/EnrolmentServer.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVPumpedExecutor.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVScriptedTransport.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVUnitVerifier.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class NoURLOpener : public OVURLOpener {
 public:
  bool openURL(const std::string&, OVError*) override { return true; }
};

// The wizard on Tidewell's real device-side setup, against the management server, with the
// enrolment manager scripted and the user-interface loop pumped by the test.
class OVWizardWiringTest : public OVLocalServerTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ManagementServer>(pki());
    ovTestProvisionDevice(settings(), pki(), server_->checkinURL(), "device-7");
  }

  OVSettings& settings() { return home_.settings(); }
  fs::path registrationFile() { return OVRegistrationModel::registrationFile(settings()); }

  // The record an enrolment ends with, holding the provisioned identity.
  std::shared_ptr<OVRegistrationModel> enrolmentRecord() {
    auto provisioned = OVRegistrationModel::initFromFile(settings());
    auto answer = CertificateSigningRegistrationResponse::builder()
                      .setCheckinUrl(server_->checkinURL())
                      .setRetireUrl(server_->retireURL())
                      .setMdmProfileInstalled(true)
                      .buildPartial();
    return OVRegistrationModel::initWithCertSigningResponse(*answer, provisioned->identity());
  }

  // The process's device-side setup and its wiring, as Tidewell makes them at start.
  void start() {
    deskhand_ = std::make_shared<OVDeskhand>(settings(), std::make_shared<OVDevice>(settings()),
                                             jobControl_, std::make_shared<NoURLOpener>());
    wiring_ = std::make_unique<OVWizardWiring>(settings(), deskhand_, executor_);
  }

  // The registration window opens: a wizard on the wiring's device-side setup.
  std::shared_ptr<OVRegistrationWizard> openWizard() {
    return openWizardWith([this](std::weak_ptr<OVMutualAuthRegistrationManagerClient> client) {
      auto enrolment = std::make_shared<ScriptedEnrolment>(client);
      enrolments_.push_back(enrolment);
      return enrolment;
    });
  }

  // The registration window opens on Tidewell's own enrolment manager, which exchanges with the
  // servers over HTTPS, on a queue of its own.
  std::shared_ptr<OVRegistrationWizard> openWizardOnTheManager() {
    OVWizardEnrolmentFactory makeManager = OVManagerEnrolment::factory(
        std::make_shared<OVDevice>(settings()), settings(), [loop = executor_] {
          OVMutualAuthRegistrationManager::Environment manager;
          manager.executor = std::make_shared<OVSerialQueue>("enrolment");
          manager.clientExecutor = loop;
          return manager;
        });
    return openWizardWith(
        [this, makeManager](std::weak_ptr<OVMutualAuthRegistrationManagerClient> client) {
          std::shared_ptr<OVWizardEnrolment> enrolment = makeManager(std::move(client));
          managers_.push_back(std::static_pointer_cast<OVManagerEnrolment>(enrolment)->manager());
          return enrolment;
        });
  }

  // A wizard on the wiring's device-side setup whose enrolments `makeEnrolment` makes.
  template <typename MakeEnrolment>
  std::shared_ptr<OVRegistrationWizard> openWizardWith(MakeEnrolment makeEnrolment) {
    OVRegistrationWizard::Environment environment;
    environment.executor = executor_;
    environment.makeEnrolment = std::move(makeEnrolment);
    environment.deviceSetup = wiring_->deviceSetup();
    environment.surfaces = surfaces_;
    environment.termsTransport = std::make_shared<OVScriptedTransport>();
    auto wizard = OVRegistrationWizard::create(settings(), std::move(environment));
    wizard->load();
    wiring_->attach(wizard);
    executor_->runPending();
    return wizard;
  }

  // Runs the user-interface loop until `done`; what it waits for comes from other threads.
  void pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (executor_->runPending() == 0) std::this_thread::yield();
    }
    ASSERT_TRUE(done());
  }

  bool surfacesShowed(const std::string& event) {
    return std::count(surfaces_->events.begin(), surfaces_->events.end(), event) > 0;
  }

  OVTestHome home_;
  std::unique_ptr<ManagementServer> server_;
  std::shared_ptr<OVRecordingJobControl> jobControl_ = std::make_shared<OVRecordingJobControl>();
  std::shared_ptr<OVPumpedExecutor> executor_ = std::make_shared<OVPumpedExecutor>();
  std::shared_ptr<RecordingSurfaces> surfaces_ = std::make_shared<RecordingSurfaces>();
  std::vector<std::shared_ptr<ScriptedEnrolment>> enrolments_;
  std::vector<std::shared_ptr<OVMutualAuthRegistrationManager>> managers_;
  std::shared_ptr<OVDeskhand> deskhand_;
  std::unique_ptr<OVWizardWiring> wiring_;
};

TEST_F(OVWizardWiringTest, TheWizardFinishesAnEnrolmentAndFollowsTheRegistrationFile) {
  auto record = enrolmentRecord();
  fs::remove(registrationFile());
  // The runner is installed, so that its job is too.
  ovTestWriteProgram(settings().mainBundleFolder / "ovsr");
  start();
  auto wizard = openWizard();
  ASSERT_EQ(wizard->state(), OVWizardState::ServerAndUsername);

  enrolments_.back()->record = record;
  enrolments_.back()->report(OVRegistrationState::Registered);
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::Registered);
  EXPECT_TRUE(fs::exists(registrationFile()));
  EXPECT_TRUE(fs::exists(ovu_beaconerJobFile(settings())));
  EXPECT_TRUE(fs::exists(ovu_runnerJobFile(settings())));
  EXPECT_EQ(wizard->usernamePage().registeredServerLine,
            "Check-in server: 127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_TRUE(deskhand_->isMonitoringRegistration());

  // Beaconer rewrites the record (a new file renamed over it): the wizard stays and watches
  // the new file, so the deletion after it is still seen.
  OVConsoleRecorder console;
  auto written = ovu_readPropertyListDictionary(registrationFile());
  ASSERT_TRUE(written);
  ASSERT_TRUE(ovu_writePropertyList(registrationFile(), *written));
  pumpUntil([&] { return console.contains("Detected registration file deleted!"); });
  EXPECT_EQ(wizard->state(), OVWizardState::Registered);
  EXPECT_EQ(enrolments_.size(), 1u);

  fs::remove(registrationFile());
  pumpUntil([&] { return wizard->state() == OVWizardState::ServerAndUsername; });
  EXPECT_EQ(enrolments_.size(), 2u);
  EXPECT_FALSE(deskhand_->isMonitoringRegistration());
}

// A registration record is a registration only with the identity it enrolled: a record whose
// identity is gone or damaged, or that has no check-in address, leaves the device unregistered,
// and the wizard offers the enrolment.
TEST_F(OVWizardWiringTest, ARecordWithoutAUsableIdentityOffersTheEnrolment) {
  const fs::path identityFile = OVLSecIdentity::identityFile(settings());
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"the identity removed", [&] { fs::remove(identityFile); }},
      {"the identity damaged",
       [&] { ovTestWriteFile(identityFile, "-----BEGIN CERTIFICATE-----\nnot a certificate\n"); }},
      {"no check-in address",
       [&] {
         auto answer =
             CertificateSigningRegistrationResponse::builder().setRetireUrl(server_->retireURL());
         ovTestFinishEnrolment(settings(), *OVRegistrationModel::initWithCertSigningResponse(
                                               *answer.buildPartial(), nullptr));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovTestProvisionDevice(settings(), pki(), server_->checkinURL(), "device-7");
    c.spoil();
    start();
    auto wizard = openWizard();
    EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
    EXPECT_FALSE(wizard->registered());
    EXPECT_EQ(enrolments_.size(), 1u);
    EXPECT_FALSE(deskhand_->isMonitoringRegistration());
    EXPECT_TRUE(fs::exists(registrationFile()));
    wiring_.reset();
    wizard.reset();
    enrolments_.clear();
  }
}

// The registration record was removed by hand after an enrolment: the remembered server is then
// the check-in server, which lets in only enrolled computers and breaks off the enrolment's first
// request. The person is asked for the enrolment server, in words of Tidewell's own; the
// transport's reason goes to the log.
TEST_F(OVWizardWiringTest, ARememberedServerThatTakesNoEnrolmentAsksForTheEnrolmentServer) {
  const std::string checkinServer = "127.0.0.1:" + std::to_string(server_->port());
  ASSERT_TRUE(OVUserDefaults::standardUserDefaults(settings())
                  .setObject(kOVServerNameKey, OVPlistValue(checkinServer)));
  fs::remove(registrationFile());
  OVConsoleRecorder console;
  start();
  auto wizard = openWizardOnTheManager();
  ASSERT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  ASSERT_FALSE(wizard->serverUsernamePage().serverFieldShown);

  wizard->serverUsernamePage().usernameText = "alice@example.com";
  wizard->serverUsernameTextDidChange();
  wizard->doNext();
  pumpUntil([&] { return wizard->messageSpinnerPage().message.has_value(); });

  const OVPageMessage& shown = *wizard->messageSpinnerPage().message;
  EXPECT_EQ(shown.kind, OVPageMessage::Error);
  EXPECT_TRUE(shown.text == kOVServerCannotEnrolText ||
              shown.text == "No secure connection to the server came about: check its address.")
      << shown.text;
  EXPECT_EQ(shown.text.find('\n'), std::string::npos) << shown.text;
  EXPECT_TRUE(wizard->serverUsernamePage().serverFieldShown);
  EXPECT_EQ(wizard->serverUsernamePage().serverAddressText, checkinServer);
  EXPECT_EQ(wizard->serverUsernamePage().focus, OVServerUsernamePage::ServerAddressField);
  EXPECT_FALSE(wizard->messageSpinnerPage().busy);
  EXPECT_TRUE(console.contains("No answer from the server: "));
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);

  // The organisation's enrolment server, typed into the field, takes the person on.
  EnrolmentServer enrolment(pki(), server_->checkinURL(), settings());
  enrolment.addAccount({"alice@example.com", EnrolmentServer::Scheme::Password, "pw", ""});
  wizard->serverUsernamePage().serverAddressText = enrolment.serverAddress();
  wizard->serverUsernameTextDidChange();
  ASSERT_TRUE(wizard->buttonPanel().nextEnabled);
  wizard->doNext();
  pumpUntil([&] { return wizard->state() == OVWizardState::NativeCredentials; });
  // The manager goes on to make its key for the certificate request; the test ends once it has
  // one, so that no exchange or key outlives the servers and the process.
  pumpUntil([&] { return managers_.back()->csr() != nullptr; });
  wiring_.reset();
  wizard.reset();
  managers_.clear();
}

TEST_F(OVWizardWiringTest, AnUninstallRetiresAndTheWizardHearsTheResult) {
  struct Case {
    const char* name;
    ManagementServer::Answer answer;
    bool wizardOpen;
    const char* logged;  // what shows the result arrived, for a retire that changes nothing
  };
  const Case cases[] = {
      {"the server refuses (401)", ManagementServer::Answer::httpStatus(401), true,
       "Retire ended with the device still registered"},
      {"the server fails", ManagementServer::Answer::httpStatus(500), true, "Retire error: "},
      {"the server fails, no window", ManagementServer::Answer::httpStatus(500), false,
       "Retire error: "},
      {"the server retires",
       ManagementServer::Answer::message(*MacOSRetireResponse::builder().setStatus(1).build()),
       true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_TRUE(deskhand_->finishRegistration(enrolmentRecord()));
    auto wizard = openWizard();
    ASSERT_EQ(wizard->state(), OVWizardState::Registered);
    if (!c.wizardOpen) wiring_->detach();
    server_->enqueueRetire(c.answer);
    OVConsoleRecorder console;

    wiring_->uninstall();

    if (c.logged) {
      pumpUntil([&] { return console.contains(c.logged); });
      EXPECT_EQ(wizard->state(), OVWizardState::Registered);
      EXPECT_TRUE(fs::exists(registrationFile()));
      EXPECT_TRUE(enrolments_.empty());
    } else {
      // The wizard hears the registration file's deletion, which can come before the
      // device-side setup forgets its record.
      pumpUntil([&] {
        return wizard->state() == OVWizardState::ServerAndUsername &&
               !deskhand_->registrationModel();
      });
      EXPECT_FALSE(fs::exists(registrationFile()));
      EXPECT_FALSE(fs::exists(ovu_beaconerJobFile(settings())));
      EXPECT_FALSE(deskhand_->registrationModel());
    }
    wiring_.reset();
    wizard.reset();
    enrolments_.clear();
  }
}

TEST_F(OVWizardWiringTest, AnAppStorePageWrittenByAnotherProgramShowsAndReloads) {
  ovTestInstallAppStoreCertificate(settings(), pki());
  start();
  ASSERT_TRUE(wiring_->isWatchingUserDefaults());
  auto wizard = openWizard();
  ASSERT_EQ(wizard->state(), OVWizardState::Registered);

  // Beaconer writes the page's URL into the shared defaults.
  OVUserDefaults beaconerDefaults = OVUserDefaults::standardUserDefaults(settings());
  ASSERT_TRUE(beaconerDefaults.setObject(kOVAppStorePageURLKey,
                                         OVPlistValue(std::string("https://store.example/apps"))));
  pumpUntil([&] { return surfacesShowed("store https://store.example/apps"); });

  // The reload shortcut loads the page again; a closed window hears nothing.
  surfaces_->events.clear();
  wiring_->reloadAppStorePage();
  EXPECT_TRUE(surfacesShowed("store https://store.example/apps"));
  surfaces_->events.clear();
  wiring_->detach();
  wiring_->reloadAppStorePage();
  EXPECT_TRUE(surfaces_->events.empty());
}

TEST_F(OVWizardWiringTest, WithoutADefaultsFolderTheRestStillWorks) {
  fs::remove_all(settings().configRoot);
  ovTestWriteFile(settings().configRoot, "a file where the folder belongs");
  OVConsoleRecorder console;
  start();
  EXPECT_FALSE(wiring_->isWatchingUserDefaults());
  EXPECT_TRUE(console.contains("Can't watch the user defaults"));
  auto wizard = openWizard();
  EXPECT_EQ(wizard->state(), OVWizardState::Registered);
}

}  // namespace
