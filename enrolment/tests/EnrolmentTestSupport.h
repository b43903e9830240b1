/*
 * Runs an enrolment manager by hand: its two executors hold their work until the test pumps them,
 * its steps are noted instead of sent, and its client records what it is told. A test makes a
 * manager, enters values, pumps, and then reads the recorded calls, states and errors; onManager()
 * plays the answer of a step. Managers made by one fixture share its executors, steps, client and
 * clock, so their records run together unless cleared.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "enrolment/OVMutualAuthRegistrationManager.h"
#include "foundation/device/OVDevice.h"
#include "testsupport/OVManualClock.h"
#include "testsupport/OVPumpedExecutor.h"
#include "testsupport/OVScriptedTransport.h"
#include "testsupport/OVTestHome.h"

// Steps that only take note of what they were asked; the test answers in their place by
// running the manager's operations on its executor.
class ScriptedSteps : public OVEnrolmentSteps {
 public:
  enum class Kind { EnrollCapabilities, DeviceCapabilities, Enroll };
  struct Call {
    Kind kind;
    std::string username;
    std::string url;
    // Takes the caller's value for DeviceCapabilities; the other two kinds record false.
    bool silently = false;
    // Filled for Enroll alone, as is `csrData`.
    std::string authData;
    std::vector<uint8_t> csrData;
  };

  // The manager is not kept, so a recorded call does not prolong its life.
  void askForEnrollCapabilitiesWithUser(const std::shared_ptr<OVMutualAuthRegistrationManager>&,
                                        const std::string& username,
                                        const std::string& requestURL) override {
    calls.push_back({Kind::EnrollCapabilities, username, requestURL, false, "", {}});
  }
  void askForDeviceCapabilitiesWith(const std::shared_ptr<OVMutualAuthRegistrationManager>&,
                                    const std::string& username, const std::string& requestURL,
                                    bool silently) override {
    calls.push_back({Kind::DeviceCapabilities, username, requestURL, silently, "", {}});
  }
  void enrollUser(const std::shared_ptr<OVMutualAuthRegistrationManager>&,
                  const std::string& username, const std::string& authData,
                  const std::vector<uint8_t>& csrData, const std::string& requestURL) override {
    calls.push_back({Kind::Enroll, username, requestURL, false, authData, csrData});
  }

  std::vector<Kind> kinds() const {
    std::vector<Kind> result;
    for (const Call& call : calls) result.push_back(call.kind);
    return result;
  }

  std::vector<Call> calls;
};

// Takes note of every state and error, and of whether each error came on the client's executor.
class RecordingClient : public OVMutualAuthRegistrationManagerClient {
 public:
  explicit RecordingClient(std::shared_ptr<OVExecutor> clientExecutor)
      : clientExecutor_(std::move(clientExecutor)) {}

  void registrationStateUpdated(OVRegistrationState state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    events_.push_back("state " + std::to_string(static_cast<unsigned>(state)));
  }
  void registrationError(const OVError& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    // Asked during the callback, because afterwards nothing tells which executor the call came on.
    errorsOnClientExecutor_.push_back(clientExecutor_->isCurrent());
    events_.push_back("error " + std::to_string(error.code));
  }

  std::vector<OVRegistrationState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<OVError> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<bool> errorsOnClientExecutor() const {
    std::lock_guard lock(mutex_);
    return errorsOnClientExecutor_;
  }
  // States and errors in the order they arrived.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // All the lists are emptied under one lock, so an index in errors() and errorsOnClientExecutor()
  // still means the same error.
  void clear() {
    std::lock_guard lock(mutex_);
    states_.clear();
    errors_.clear();
    errorsOnClientExecutor_.clear();
    events_.clear();
  }

 private:
  std::shared_ptr<OVExecutor> clientExecutor_;
  // Guards the lists below. The getters return copies, so a test holds no reference into a list
  // that a callback may be growing.
  mutable std::mutex mutex_;
  std::vector<OVRegistrationState> states_;
  std::vector<OVError> errors_;
  std::vector<bool> errorsOnClientExecutor_;
  std::vector<std::string> events_;
};

// A manager on pumped executors with scripted steps, in a temporary home.
class EnrolmentManagerTest : public ::testing::Test {
 protected:
  using Kind = ScriptedSteps::Kind;
  using Manager = OVMutualAuthRegistrationManager;

  // Names the silent file without writing it. The expected owner is the user running the tests,
  // since a file that a test writes belongs to that user.
  EnrolmentManagerTest() {
    home.settings().silentRegistrationFile = silentFile();
    home.settings().silentRegistrationFileOwner = ::getuid();
  }

  std::filesystem::path silentFile() const { return home.path() / "managed/complete.plist"; }

  std::shared_ptr<Manager> makeManager() {
    Manager::Environment environment;
    environment.executor = executor;
    environment.clientExecutor = clientExecutor;
    environment.steps = steps;
    environment.transport = std::make_shared<OVScriptedTransport>();
    // A bare pointer, unlike the shared executors, steps and client: the manager must not use the
    // clock once the fixture is gone.
    environment.clock = &clock;
    return Manager::initWithDelegate(client, std::make_shared<OVDevice>(home.settings()),
                                     home.settings(), environment);
  }

  // Runs what the manager's executor holds, then what the client's holds.
  void pump() {
    // The manager goes first so that what it posts to the client runs in the same pump. Work
    // posted back to the manager during the client's turn waits for the next one.
    executor->runPending();
    clientExecutor->runPending();
  }

  // Runs `work` on the manager's executor, as a step's answer does.
  void onManager(const std::shared_ptr<Manager>& manager, std::function<void(Manager&)> work) {
    // The task holds the manager until it has run. The pump runs it before this method returns, so
    // `work` may capture the test's locals by reference.
    executor->async([manager, work = std::move(work)] { work(*manager); });
    pump();
  }

  // The manager with `username` entered and nothing else, its evaluation run.
  std::shared_ptr<Manager> managerWithUser(const std::string& username = "ada@example.com") {
    auto manager = makeManager();
    manager->updateUsernameAndServerAddress(username, std::nullopt);
    pump();
    return manager;
  }

  OVTestHome home;
  OVManualClock clock;
  std::shared_ptr<OVPumpedExecutor> executor = std::make_shared<OVPumpedExecutor>();
  // Must stay above `client`, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  std::shared_ptr<OVPumpedExecutor> clientExecutor = std::make_shared<OVPumpedExecutor>();
  std::shared_ptr<ScriptedSteps> steps = std::make_shared<ScriptedSteps>();
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>(clientExecutor);
};
