/*
 * Holds the check-in state that outlives a launch and decides, on load, whether the stored hash
 * can still be relied on. initFromFile() reads the record, then applyLoadRules() adds the
 * certificate and may clear the hash, which checkinHashToSend() gives to a request. Values from
 * the server's answer change memory only, until save() stamps lastSavedAt_, writes the record and
 * hands on a changed certificate. That stamp ties launches together: the next load compares it
 * with the file's modification time.
 */
#include "Beaconer/checkin/OVCheckinPolicy.h"

#include <ctime>
#include <system_error>

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/runner/OVRunnerFileNames.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "protocol/configurations/ConfigurationsRoot.h"

namespace {

// A certificate is a few KiB; anything far larger is not one.
constexpr size_t kMaxCertificateFileSize = 1024 * 1024;

OVPlistDate now() {
  // Truncated to the resolution of OVPlistDate, as modificationDate() does, so that the two can be
  // compared directly.
  return std::chrono::time_point_cast<OVPlistDate::duration>(std::chrono::system_clock::now());
}

std::optional<OVPlistDate> modificationDate(const std::filesystem::path& file) {
  // The error_code overload makes a missing or unreadable file an empty result instead of an
  // exception; applyLoadRules() treats that as a foreign change.
  std::error_code failed;
  const std::filesystem::file_time_type modified = std::filesystem::last_write_time(file, failed);
  if (failed) return std::nullopt;
  return std::chrono::time_point_cast<OVPlistDate::duration>(
      std::chrono::file_clock::to_sys(modified));
}

}  // namespace

std::string ovu_dateDescription(const std::optional<OVPlistDate>& date) {
  if (!date) return "(null)";
  // The count is taken as seconds without conversion, which holds only while OVPlistDate counts
  // whole seconds.
  const std::time_t seconds = static_cast<std::time_t>(date->time_since_epoch().count());
  std::tm utc{};
  char text[40] = {};
  // gmtime_r fails for a year that does not fit std::tm, and strftime returns 0 when the text does
  // not fit. A four-digit year takes 25 characters and the terminator, well within 40.
  if (::gmtime_r(&seconds, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc) == 0) {
    return "(null)";
  }
  return text;
}

std::filesystem::path OVCheckinPolicy::fileURL(const OVSettings& settings) {
  return getClientDataFileURL(settings, kFileName);
}

std::filesystem::path OVCheckinPolicy::spareURL(const OVSettings& settings) {
  return getClientDataFileURL(settings, kOVCheckinPolicySpareFile.name);
}

std::filesystem::path OVCheckinPolicy::scriptSigningCertURL(const OVSettings& settings) {
  return getClientDataFileURL(settings, kScriptSigningCertFileName);
}

std::filesystem::path OVCheckinPolicy::updateCertURL(const OVSettings& settings) {
  const std::filesystem::path folder = getScriptsInputDirectoryURL(settings, "root", std::nullopt);
  // An empty folder is passed on as it is: with the name appended it would become a relative path,
  // resolved against the working directory.
  return folder.empty() ? folder : folder / kOVCertificateUpdateFile.name;
}

const std::vector<OVRecordProperty>& OVCheckinPolicy::declaredProperties() const {
  // The list names members, not values, so one static copy serves every instance. certificate_ is
  // absent because it has a file of its own, and the flags because they describe the running
  // launch only.
  static const std::vector<OVRecordProperty> properties = {
      ovRecordProperty("checkinHash", &OVCheckinPolicy::checkinHash_),
      ovRecordProperty("syncInterval", &OVCheckinPolicy::syncInterval_),
      ovRecordProperty("scriptMaxResultsSize", &OVCheckinPolicy::scriptMaxResultsSize_),
      ovRecordProperty("scriptMaxRunTime", &OVCheckinPolicy::scriptMaxRunTime_),
      ovRecordProperty("scriptPolicyUUID", &OVCheckinPolicy::scriptPolicyUUID_),
      ovRecordProperty("lastScheduledCheckinAt", &OVCheckinPolicy::lastScheduledCheckinAt_),
      ovRecordProperty("lastCheckinAt", &OVCheckinPolicy::lastCheckinAt_),
      ovRecordProperty("lastSavedAt", &OVCheckinPolicy::lastSavedAt_),
      ovRecordProperty("lastConversationEndedAt", &OVCheckinPolicy::lastConversationEndedAt_),
      ovRecordProperty("lastConversationError", &OVCheckinPolicy::lastConversationError_),
  };
  return properties;
}

std::shared_ptr<OVCheckinPolicy> OVCheckinPolicy::init(const OVSharedSettings& settings,
                                                       OVCertificateWrapper certificateWrapper) {
  auto policy = std::make_shared<OVCheckinPolicy>();
  policy->settings_ = settings;
  policy->file_ = fileURL(settings);
  policy->certificateWrapper_ = std::move(certificateWrapper);
  return policy;
}

std::shared_ptr<OVCheckinPolicy> OVCheckinPolicy::initFromFile(
    const OVSharedSettings& settings, OVCertificateWrapper certificateWrapper) {
  std::shared_ptr<OVCheckinPolicy> policy = init(settings, std::move(certificateWrapper));
  // The record has to be read before the load rules run: they compare the loaded lastSavedAt_ and
  // overwrite the loaded hash.
  if (!policy->setFromURL(policy->file_, nullptr)) return nullptr;
  policy->applyLoadRules();
  return policy;
}

void OVCheckinPolicy::applyLoadRules() {
  OVError error;
  if (std::optional<std::string> bytes =
          ovu_readFile(scriptSigningCertURL(settings_), kMaxCertificateFileSize, &error)) {
    certificate_ = OVPlistData(bytes->begin(), bytes->end());
  } else if (ovu_storedFileFailure(error) != OVStoredFileFailure::Missing) {
    // No file is the ordinary state of a server that gives no script signing certificate, said
    // once, in the line below.
    OVLog::log(OVLogLevelDebug, "Got an error when opening the scriptsign.cer: %@",
               error.description);
  }

  // An empty scriptsign.cer counts as no certificate, just like a missing one. The return below
  // skips the date check, since the hash is already cleared.
  if (!certificate_ || certificate_->empty()) {
    // Said by the first request that goes with the empty hash: most launches ask nothing.
    asksForEverythingUnsaid_ = true;
    checkinHash_ = "";
    return;
  }
  // The policy's own saves stamp the file; a later change came from elsewhere, and a file
  // without the stamp cannot show that it did not.
  const std::optional<OVPlistDate> modified = modificationDate(file_);
  // save() takes its stamp before it writes, so the file is normally a little newer than the
  // stamp. With a stamp of 09:30:00, a file changed at 09:30:10 keeps the hash and one changed at
  // 09:30:11 loses it. The two empty cases are tested first, so neither date is read when absent.
  if (!lastSavedAt_ || !modified || *modified > *lastSavedAt_ + kForeignChangeTolerance) {
    OVLog::log(OVLogLevelError,
               "Resync all the configs with server (checkin.plist modified after it is saved(: "
               "modificationDate=%@, lastSavedAt=%@",
               ovu_dateDescription(modified), ovu_dateDescription(lastSavedAt_));
    checkinHash_ = "";
  }
}

const std::optional<std::string>& OVCheckinPolicy::checkinHashToSend() {
  if (asksForEverythingUnsaid_) {
    asksForEverythingUnsaid_ = false;
    OVLog::log(OVLogLevelInfo,
               "Resync all the configs with server: it has given no script signing certificate, "
               "so this launch asks it for every configuration");
  }
  return checkinHash_;
}

void OVCheckinPolicy::resyncAll(const std::string& reason) {
  OVLog::log(OVLogLevelError, "Resync all the configs with server (%@)", reason);
  checkinHash_ = "";
}

bool OVCheckinPolicy::save(OVError* error) { return save(OVFolderFlush::Now, error); }

bool OVCheckinPolicy::save(OVFolderFlush folderFlush, OVError* error) {
  OVLog::log(OVLogLevelDebug, "checkin policy save");
  // The stamp is part of the record, so it must be set before the write; the old value is kept to
  // put back if the write fails.
  const std::optional<OVPlistDate> previousSave = lastSavedAt_;
  lastSavedAt_ = now();
  OVError underlying;
  // On failure unsaved_ and certificateChanged_ stay as they were, so a later save still has the
  // same work to do.
  if (!saveToURL(file_, spareURL(settings_), folderFlush, &underlying)) {
    lastSavedAt_ = previousSave;
    ovu_setError(error, kOVCheckinErrorDomain, kOVCheckinErrorPolicySave,
                 "checkin policy save error", std::make_shared<OVError>(underlying));
    return false;
  }
  unsaved_ = false;
  // Reached only once the record is stored. The flag is not reset, so each later successful save
  // by this object hands the certificate over again.
  if (certificateChanged_) handOverCertificate();
  return true;
}

// The certificate goes to scriptsign.cer, so that the next launch finds the policy in force
// and keeps its hash, and to the runner as updateCert.plist. Neither failure fails the save:
// the policy itself is stored.
void OVCheckinPolicy::handOverCertificate() const {
  const std::filesystem::path certificateFile = scriptSigningCertURL(settings_);
  OVError error;
  if (certificate_ && !certificate_->empty()) {
    const std::string_view bytes(reinterpret_cast<const char*>(certificate_->data()),
                                 certificate_->size());
    if (!ovu_writeFileAtomically(certificateFile, bytes, kOVPrivateFileMode, &error)) {
      OVLog::log(OVLogLevelError, "Unable to save the script signing certificate: %@", error);
    }
  } else {
    // With no certificate in force the old file must go, or the next launch would load it and keep
    // its hash.
    std::error_code ignored;
    std::filesystem::remove(certificateFile, ignored);
  }

  std::optional<std::string> wrapped;
  // Calling an empty std::function would throw, so a missing wrapper ends in the same log line as
  // a failed wrapping. A certificate that is present but has no bytes is still passed to the
  // wrapper.
  if (certificateWrapper_ && certificate_) wrapped = certificateWrapper_(*certificate_);
  if (!wrapped) {
    OVLog::log(OVLogLevelError, "Unable to update certificate - wrapping failed");
    return;
  }
  const std::filesystem::path updateFile = updateCertURL(settings_);
  if (!ovu_createDirectory(updateFile.parent_path(), kOVPrivateFolderMode, &error) ||
      !ovu_writeRunnerFile(settings_, "root", updateFile, *wrapped, &error)) {
    OVLog::log(OVLogLevelError, "Unable to write %@: %@", updateFile, error);
  }
}

bool OVCheckinPolicy::updateHashFromCheckinResponse(const MacOSCheckinResponse& response,
                                                    OVError* error) {
  // Without a hash the save is skipped and the error is the one set by the first call. The save
  // writes the whole record, so configuration values have to be copied in beforehand to be stored
  // with the hash.
  return takeHashFromCheckinResponse(response, error) && save(error);
}

bool OVCheckinPolicy::takeHashFromCheckinResponse(const MacOSCheckinResponse& response,
                                                  OVError* error) {
  if (!response.hasCheckinHash()) {
    ovu_setError(error, kOVCheckinErrorDomain, kOVCheckinErrorNoHash,
                 "There is no checkin hash in the response");
    return false;
  }
  checkinHash_ = response.checkinHash();
  unsaved_ = true;
  return true;
}

void OVCheckinPolicy::setConfigurationParamsFromCheckinResponse(
    const MacOSCheckinResponse& response) {
  if (response.hasMacOsagentConfiguration()) {
    // An envelope without the extension reads as the payload's default, interval 0.
    const int32_t interval = response.macOsagentConfiguration()
                                 ->getExtension(MacOSAgentConfiguration::configuration())
                                 ->syncInterval();
    if (interval != syncInterval_) syncInterval_ = interval;
  }
  // An answer without this configuration leaves the limits, UUID and certificate as they are; it
  // does not end the script policy.
  if (response.hasScriptManagementConfiguration()) {
    const std::shared_ptr<const Configuration>& envelope = response.scriptManagementConfiguration();
    const std::shared_ptr<const ScriptManagementConfiguration> scripts =
        envelope->getExtension(ScriptManagementConfiguration::configuration());
    scriptMaxResultsSize_ = scripts->maxResultsSize();
    scriptMaxRunTime_ = scripts->maxRunTime();
    scriptPolicyUUID_ = envelope->uuid();
    const OVPlistData& offered = scripts->publicKeySigningCertificate();
    // When none is held, even an empty offer counts as a change. Offering the held bytes again
    // changes nothing, while an empty offer replaces them and makes the next save remove
    // scriptsign.cer.
    if (!certificate_ || *certificate_ != offered) {
      certificate_ = offered;
      certificateChanged_ = true;
    }
  }
}

const OVPlistData* OVCheckinPolicy::scriptSigningCert() const {
  // After removeScriptPolicy() this gives null although the certificate is still held. Otherwise
  // the pointer leads into this object, so it must not be kept past the object's life or a later
  // change of certificate.
  if (!scriptPolicyUUID_ || scriptPolicyUUID_->empty() || !certificate_) return nullptr;
  return &*certificate_;
}
