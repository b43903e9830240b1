#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Beaconer/checkin/OVCheckinPolicy.h"
#include "Beaconer/checkin/OVCommandHandler.h"
#include "Beaconer/checkin/OVConfigurationHandler.h"
#include "Beaconer/checkin/OVScriptManager.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/device/OVDevice.h"
#include "foundation/jobs/OVJobControl.h"
#include "foundation/net/OVProtobufClient.h"
#include "foundation/platform/OVPackageSignals.h"
#include "foundation/storage/OVRegistrationModel.h"
#include "protocol/macos/MacosRoot.h"

class OVCheckinQueue;

// Beaconer's client of the management server: one check-in conversation per launch with the
// check-in URL of the registration record, over mutual TLS with the client identity.
//
// A conversation is a sequence of exchanges on one session (so one TLS connection). Each
// request carries what the previous answer asked for; an answer is either one command or the
// device's configurations, and the conversation ends when an answer leaves nothing to report.
// Status 5 or an HTTP 401 retires the device locally.
//
// Every answer's check-in hash is stored only once the content of that answer has been
// handled: an answer whose content is not handled (a command answer that also carries
// configurations, a push-token answer with anything but idle, a status other than 1) keeps the
// previous hash, so that the server sends what was not handled again.
class OVCheckinManager : public OVProtobufClient {
 public:
  // What the manager needs of the system beyond its settings.
  struct Services {
    // Removes the launch jobs when the device is retired.
    std::shared_ptr<OVJobControl> jobControl;
    // Signs the certificate hand-off file for the runner.
    OVCertificateWrapper certificateWrapper;
    // Carries the exchanges; null makes an HTTPS session with the settings.
    std::shared_ptr<OVTransport> transport;
    // Sends the package progress signals; null only logs them.
    std::shared_ptr<OVPackageSignalEmitter> signalEmitter;
  };

  // How long one exchange may take in all before it is cancelled. The transport's time-out
  // ends an exchange that stalls; this ends one that trickles.
  static constexpr std::chrono::minutes kDefaultExchangeLimit{5};
  // How long a cancelled exchange may take to complete.
  static constexpr std::chrono::seconds kCancelGrace{5};
  // How long the conversation waits for the work of acknowledged commands before it asks that
  // work to stop.
  static constexpr std::chrono::minutes kDefaultQueuedWorkLimit{30};
  // How long the runner may take to answer an install command before its packages are given
  // up as failed.
  static constexpr std::chrono::hours kDefaultRunnerAnswerLimit{2};

  // The manager of an enrolled device: the registration record has a check-in URL and the key
  // store a client identity. Null, logged, otherwise.
  static std::shared_ptr<OVCheckinManager> initWithDeviceInfo(
      std::shared_ptr<const OVDevice> deviceInfo, const OVSharedSettings& settings,
      Services services);

  // Only initWithDeviceInfo() can make the key, so every manager has its record and policy.
  class ConstructionKey {
    friend class OVCheckinManager;
    ConstructionKey() = default;
  };
  OVCheckinManager(ConstructionKey, std::shared_ptr<const OVDevice> deviceInfo,
                   const OVSharedSettings& settings, Services services);

  // The conversation of one launch. True when it ended normally, with a retire by status 5 or
  // with an unregister command (acknowledged in an exchange of its own, then the retire);
  // false with the error otherwise (605 with the exchange's error as the underlying one, or
  // with the server's messages for an unexpected status). A command refused on the way leaves
  // its 605 in *error while the conversation goes on. Work queued by commands has finished or
  // stopped when this returns, on every path.
  [[nodiscard]] bool performCheckIn(bool force, bool onTime, bool sendCommands, OVError* error);

  // One exchange: a request with the device details, the policy's hash and what is given.
  // The decoded answer, or null with protocol error 605 wrapping the exchange's error (a time-out
  // when the exchange was cancelled at the exchange limit).
  std::shared_ptr<const MacOSCheckinResponse> sendCheckinRequest(
      const std::shared_ptr<const ConfigurationStatusInformation>& configurationStatus,
      const std::shared_ptr<const CommandResult>& commandResult, OVError* error);

  // One exchange of `request` with `url` on the check-in session, the answer decoded as
  // `responseClass` with the configurations root's registry. The answer, or null with the
  // exchange's error in *failure (a time-out when it was cancelled at the exchange limit).
  std::shared_ptr<const ovpb::Message> exchange(const std::string& url,
                                                const ovpb::Message& request,
                                                const ovpb::MessageClass* responseClass,
                                                OVError* failure);

  // Sends the push token in an exchange of its own when it changed since the server last
  // acknowledged it; an idle answer acknowledges it.
  void sendApnsTokenIfNeeded();
  // True when apns.plist holds a token that differs from the one last acknowledged.
  bool shouldUpdateApnsToken() const;
  std::shared_ptr<const CommandResult> updateApnsCommandResultWithToken(
      const std::string& token) const;

  const std::shared_ptr<OVRegistrationModel>& registrationModel() const {
    return registrationModel_;
  }
  const std::shared_ptr<OVCheckinPolicy>& checkinPolicy() const { return checkinPolicy_; }
  // The packages the command handling works on.
  const std::shared_ptr<OVPackageLedger>& packageLedger() const { return packageLedger_; }
  bool isForcedByServer() const { return isForcedByServer_; }
  void setIsForcedByServer(bool forced) { isForcedByServer_ = forced; }

  OVCommandHandler& commandHandler() { return *commandHandler_; }
  const OVCommandHandler& commandHandler() const { return *commandHandler_; }
  void setCommandHandler(std::unique_ptr<OVCommandHandler> handler) {
    commandHandler_ = std::move(handler);
  }
  OVConfigurationHandler& configurationHandler() { return *configurationHandler_; }
  OVScriptManager& scriptManager() { return *scriptManager_; }

  std::chrono::nanoseconds exchangeLimit() const { return exchangeLimit_; }
  void setExchangeLimit(std::chrono::nanoseconds limit) { exchangeLimit_ = limit; }
  std::chrono::nanoseconds queuedWorkLimit() const { return queuedWorkLimit_; }
  void setQueuedWorkLimit(std::chrono::nanoseconds limit) { queuedWorkLimit_ = limit; }
  std::chrono::seconds runnerAnswerLimit() const { return runnerAnswerLimit_; }
  void setRunnerAnswerLimit(std::chrono::seconds limit) { runnerAnswerLimit_ = limit; }

  const OVSettings& settings() const { return settings_; }

 private:
  // Takes the answer's hash into the policy; a failure is logged and the conversation goes on.
  // Takes nothing, logged, while the script registry holds scripts it could not save.
  void updateHash(const MacOSCheckinResponse& response);
  // Writes the policy once the conversation ends without a retire: the hashes taken and the
  // launch's times go to disk together, rather than checkin.plist being replaced at every
  // exchange. A kill before it only leaves the hash of an earlier answer, which makes the
  // server send its configurations again; it never claims what was not handled.
  void savePolicy();
  // Records when the conversation ended and its error (none: it ended well) in the policy, for
  // anyone who asks the agent where it stands, and saves the policy when it has changes.
  void endConversation(const OVError* failure);
  void retireDevice();
  // Acknowledges the unregister command in an exchange of its own.
  void acknowledgeUnregister(const Command& command);
  // The steps of performCheckIn(). An exchange that failed ends the conversation: an HTTP 401
  // retires the device, anything else lets the queued work finish; false with the exchange's
  // error in *error.
  [[nodiscard]] bool endAfterFailedExchange(OVCheckinQueue& queue, const OVError& exchangeError,
                                            OVError* error);
  // The conversation's end for an answer whose status is not success: true after the retire of
  // status 5, false with the server's messages in *error for any other; nothing on success.
  [[nodiscard]] std::optional<bool> endOnStatus(OVCheckinQueue& queue,
                                                const MacOSCheckinResponse& response,
                                                OVError* error);
  // The result to send for the answer's command (immediate, handled in line or failed), its
  // work queued; the answer's hash is kept unless configurations came with the command. The
  // answer is let go as soon as its command is read out of it (see
  // OVCommandHandler::prepareImmediateResultFromResponse).
  std::shared_ptr<const CommandResult> answerCommand(
      std::shared_ptr<const MacOSCheckinResponse> response, OVCheckinQueue& queue, OVError* error);

  OVSharedSettings settings_;
  Services services_;
  std::shared_ptr<OVRegistrationModel> registrationModel_;
  std::shared_ptr<OVCheckinPolicy> checkinPolicy_;
  std::shared_ptr<OVPackageLedger> packageLedger_;
  std::unique_ptr<OVCommandHandler> commandHandler_;
  std::unique_ptr<OVConfigurationHandler> configurationHandler_;
  std::unique_ptr<OVScriptManager> scriptManager_;
  bool isForcedByServer_ = false;
  std::once_flag identityPrepared_;
  bool identityUsable_ = false;  // set with identityPrepared_
  std::chrono::nanoseconds exchangeLimit_ = kDefaultExchangeLimit;
  std::chrono::nanoseconds queuedWorkLimit_ = kDefaultQueuedWorkLimit;
  std::chrono::seconds runnerAnswerLimit_ = kDefaultRunnerAnswerLimit;
};
