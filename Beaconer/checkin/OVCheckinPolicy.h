#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVErrorCodes.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPlistRecord.h"
#include "foundation/storage/OVSharedNames.h"
#include "protocol/macos/MacosRoot.h"

// Makes the certificate hand-off file for the privileged runner: the bytes of "updateCert.plist"
// carrying `certificate` signed with the command signing key. Nothing when it cannot be signed.
using OVCertificateWrapper =
    std::function<std::optional<std::string>(const OVPlistData& certificate)>;

// Beaconer's memory of the server's agent settings between launches, kept as "checkin.plist" in
// the application data folder: the check-in hash that tells the server which configurations the
// device holds, the sync interval, the script policy, and the times of the last launches. The
// script signing certificate lives beside it as "scriptsign.cer".
//
// A changed signing certificate is handed over when the policy is saved: it replaces
// "scriptsign.cer" and goes to the runner as "updateCert.plist" in the root runner input folder.
//
// One object per launch, used from one thread at a time.
class OVCheckinPolicy : public OVPlistRecord<OVCheckinPolicy> {
 public:
  static constexpr const char* kFileName = kOVCheckinPolicyFile.name;
  static constexpr const char* kScriptSigningCertFileName = kOVScriptSigningCertFile.name;
  static constexpr int32_t kDefaultSyncInterval = 30;
  // How much later than the policy's own last save checkin.plist may have been changed before
  // the policy counts as changed by someone else and asks the server for everything again.
  static constexpr std::chrono::seconds kForeignChangeTolerance{10};

  static std::filesystem::path fileURL(const OVSettings& settings);
  // The file each save writes and then exchanges with checkin.plist.
  static std::filesystem::path spareURL(const OVSettings& settings);
  static std::filesystem::path scriptSigningCertURL(const OVSettings& settings);
  // <application data folder>/scripts/root/input/updateCert.plist
  static std::filesystem::path updateCertURL(const OVSettings& settings);

  // A new policy: sync interval 30, no hash, no script policy, no dates.
  static std::shared_ptr<OVCheckinPolicy> init(const OVSharedSettings& settings,
                                               OVCertificateWrapper certificateWrapper);

  // The policy of checkin.plist, or null when that file cannot be read as a dictionary. The
  // signing certificate comes from scriptsign.cer. The hash is cleared, so that the server
  // sends every configuration again, when there is no certificate (said by
  // checkinHashToSend()), or when checkin.plist was changed more than 10 seconds after the
  // policy last saved it (or the save time is unknown): then the file no longer tells what the
  // device holds.
  static std::shared_ptr<OVCheckinPolicy> initFromFile(const OVSharedSettings& settings,
                                                       OVCertificateWrapper certificateWrapper);

  // For the record rule; use init() or initFromFile().
  OVCheckinPolicy() = default;

  // Writes checkin.plist (with the time of this save), then hands a changed certificate over.
  // False with code 1 "checkin policy save error" when checkin.plist cannot be written.
  [[nodiscard]] bool save(OVError* error = nullptr);
  // The same, the file's folder flushed as `folderFlush` says: a save of the launch's times
  // alone, which nothing waits on, leaves it to the next save (see ovu_writeFileThroughSpare).
  [[nodiscard]] bool save(OVFolderFlush folderFlush, OVError* error = nullptr);

  // Takes the answer's check-in hash and saves. False with code 3 "There is no checkin hash in
  // the response", without saving, when the answer has none.
  [[nodiscard]] bool updateHashFromCheckinResponse(const MacOSCheckinResponse& response,
                                                   OVError* error = nullptr);
  // Takes the answer's check-in hash, left for the next save; false with code 3, as above, when
  // the answer has none.
  [[nodiscard]] bool takeHashFromCheckinResponse(const MacOSCheckinResponse& response,
                                                 OVError* error = nullptr);

  // Copies the sync interval of the agent configuration and the limits, identity and
  // certificate of the script management configuration; does not save.
  void setConfigurationParamsFromCheckinResponse(const MacOSCheckinResponse& response);

  void removeScriptPolicy() { scriptPolicyUUID_.reset(); }

  // Clears the check-in hash, so that the next check-in asks the server for every configuration
  // again; logs `reason`. Does not save.
  void resyncAll(const std::string& reason);

  // The signing certificate while a script policy is in force (a non-empty script policy
  // UUID); null otherwise.
  const OVPlistData* scriptSigningCert() const;

  const std::optional<std::string>& checkinHash() const { return checkinHash_; }
  // The hash for a check-in request about to be sent. The first call after a load that cleared
  // the hash for want of a signing certificate says so: only a launch that asks has asked.
  const std::optional<std::string>& checkinHashToSend();
  int32_t syncInterval() const { return syncInterval_; }
  int32_t scriptMaxResultsSize() const { return scriptMaxResultsSize_; }
  int32_t scriptMaxRunTime() const { return scriptMaxRunTime_; }
  const std::optional<std::string>& scriptPolicyUUID() const { return scriptPolicyUUID_; }
  const std::optional<OVPlistDate>& lastScheduledCheckinAt() const {
    return lastScheduledCheckinAt_;
  }
  void setLastScheduledCheckinAt(std::optional<OVPlistDate> date) {
    lastScheduledCheckinAt_ = date;
    unsaved_ = true;
  }
  const std::optional<OVPlistDate>& lastCheckinAt() const { return lastCheckinAt_; }
  void setLastCheckinAt(std::optional<OVPlistDate> date) {
    lastCheckinAt_ = date;
    unsaved_ = true;
  }
  // When the last conversation with the server ended, and its error; no error: it ended well.
  // Written with the policy's next save, and no reason for one of its own: the launch that held
  // the conversation has its times to save.
  const std::optional<OVPlistDate>& lastConversationEndedAt() const {
    return lastConversationEndedAt_;
  }
  const std::optional<std::string>& lastConversationError() const { return lastConversationError_; }
  void setLastConversationEnd(OVPlistDate date, std::optional<std::string> error) {
    lastConversationEndedAt_ = date;
    lastConversationError_ = std::move(error);
  }
  // Whether a check-in time or a hash was taken since the last save that succeeded.
  bool hasUnsavedChanges() const { return unsaved_; }
  // When this policy was last written by save().
  const std::optional<OVPlistDate>& lastSavedAt() const { return lastSavedAt_; }

  // The certificate held, in force or not.
  const std::optional<OVPlistData>& certificate() const { return certificate_; }
  bool isCertificateChanged() const { return certificateChanged_; }

 protected:
  const std::vector<OVRecordProperty>& declaredProperties() const override;

 private:
  void applyLoadRules();
  void handOverCertificate() const;

  std::optional<std::string> checkinHash_;
  int32_t syncInterval_ = kDefaultSyncInterval;
  int32_t scriptMaxResultsSize_ = 0;
  int32_t scriptMaxRunTime_ = 0;
  std::optional<std::string> scriptPolicyUUID_;
  std::optional<OVPlistDate> lastScheduledCheckinAt_;
  std::optional<OVPlistDate> lastCheckinAt_;
  std::optional<OVPlistDate> lastSavedAt_;
  std::optional<OVPlistDate> lastConversationEndedAt_;
  std::optional<std::string> lastConversationError_;

  OVSharedSettings settings_;
  // fileURL(settings_), worked out once.
  std::filesystem::path file_;
  OVCertificateWrapper certificateWrapper_;
  std::optional<OVPlistData> certificate_;
  bool certificateChanged_ = false;
  bool unsaved_ = false;
  bool asksForEverythingUnsaid_ = false;
};

// "2024-05-01 09:30:00 +0000": how dates read in log lines.
std::string ovu_dateDescription(const std::optional<OVPlistDate>& date);
