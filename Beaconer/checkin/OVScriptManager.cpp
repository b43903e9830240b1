#include "Beaconer/checkin/OVScriptManager.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/base/OVErrorCodes.h"
#include "foundation/log/OVLog.h"

namespace {

// The scripts of one batch that have not reported yet.
struct DownloadBatch {
  std::mutex mutex;
  std::condition_variable allReported;
  OVConfigurationStatusReport* report = nullptr;
  std::vector<std::shared_ptr<const Configuration>> pending;  // null once reported
  size_t outstanding = 0;
};

std::shared_ptr<const OVConfigurationStatusItem> itemFor(const Configuration& envelope,
                                                         const std::optional<OVError>& error) {
  return error ? OVConfigurationHandler::ackForConfig(
                     envelope, OVConfigurationHandler::kStatusFailed, error->description)
               : OVConfigurationHandler::ackForConfig(
                     envelope, OVConfigurationHandler::kStatusApplied, std::nullopt);
}

}  // namespace

OVScriptManager::OVScriptManager(OVTransport& session, std::shared_ptr<OVCheckinPolicy> policy,
                                 const OVSettings& settings)
    : session_(session),
      policy_(std::move(policy)),
      settings_(settings),
      scriptConfigs_(OVScriptConfigs::initFromFile(settings_)) {
  if (!scriptConfigs_->wasDamaged() || !policy_) return;
  // The hash would tell the server that the device still holds the scripts of the lost
  // registry, and it would never send them again. The damaged file is what makes a launch ask
  // for them, so it stays in place until the cleared hash is stored: a launch that cannot store
  // it leaves the next one to ask again.
  policy_->resyncAll("scripts.plist cannot be read");
  OVError error;
  if (!policy_->save(&error)) {
    OVLog::log(OVLogLevelError,
               "The re-sync for the damaged scripts.plist cannot be stored (%@); the file stays "
               "in place until it is",
               error);
    return;
  }
  // Logged when it fails; the file then stays, and the registry's next save tries again before
  // it writes.
  (void)scriptConfigs_->setDamagedFileAside();
}

std::shared_ptr<OVScriptInfo> OVScriptManager::addScript(
    const Script& script, std::shared_ptr<const Configuration> configuration,
    Completion completion) {
  auto entry = OVScriptInfo::initWithURL(OVURL::URLWithString(script.scriptUrl()), script.uuid(),
                                         configuration->uuid());
  scriptConfigs_->addScript(entry, *configuration);
  if (!entry->scriptURL()) {
    OVError error;
    ovu_setError(&error, kOVScriptErrorDomain, kOVScriptErrorNoURL,
                 "script download url doesn't exist");
    completion(*configuration, error);
    return entry;
  }
  const OVPlistData* certificate = policy_->scriptSigningCert();
  entry->downloadForSession(
      session_, script.key(), certificate ? std::optional<OVPlistData>(*certificate) : std::nullopt,
      settings_,
      [configuration, completion = std::move(completion)](const std::optional<OVError>& error) {
        completion(*configuration, error);
      });
  return entry;
}

void OVScriptManager::downloadAvailableScripts(OVConfigurationStatusReport& report,
                                               const MacOSCheckinResponse& response) {
  auto batch = std::make_shared<DownloadBatch>();
  batch->report = &report;
  std::vector<std::pair<std::shared_ptr<const Configuration>, std::shared_ptr<const Script>>>
      scripts;
  for (const std::shared_ptr<const Configuration>& envelope : response.agentScriptConfiguration()) {
    if (!envelope->hasExtension(AgentScriptConfiguration::configuration())) {
      report.add(OVConfigurationHandler::ackForConfig(
          *envelope, OVConfigurationHandler::kStatusFailed,
          "The agent script configuration extension doesn't exist"));
      continue;
    }
    for (const auto& script :
         envelope->getExtension(AgentScriptConfiguration::configuration())->script()) {
      scripts.emplace_back(envelope, script);
    }
  }
  batch->pending.reserve(scripts.size());
  for (const auto& [envelope, script] : scripts) batch->pending.push_back(envelope);
  batch->outstanding = scripts.size();

  std::vector<std::shared_ptr<OVScriptInfo>> entries;
  entries.reserve(scripts.size());
  for (size_t index = 0; index < scripts.size(); ++index) {
    entries.push_back(
        addScript(*scripts[index].second, scripts[index].first,
                  [batch, index](const Configuration&, const std::optional<OVError>& error) {
                    std::lock_guard lock(batch->mutex);
                    if (!batch->pending[index]) return;
                    if (batch->report) batch->report->add(itemFor(*batch->pending[index], error));
                    batch->pending[index].reset();
                    if (--batch->outstanding == 0) batch->allReported.notify_all();
                  }));
  }

  std::unique_lock lock(batch->mutex);
  if (!batch->allReported.wait_for(lock, downloadLimit_, [&] { return batch->outstanding == 0; })) {
    // Abandoning a download calls its waiter, which reports the failure; a download that ended
    // meanwhile reports its own outcome. Either way every waiter has been called or is running
    // once the loop is done, so the second wait is short.
    lock.unlock();
    OVError late;
    ovu_setError(&late, kOVScriptErrorDomain, kOVScriptErrorValidation,
                 "script download did not finish in time");
    for (size_t index = 0; index < entries.size(); ++index) {
      if (!entries[index]->abandonDownload(late)) continue;
      OVLog::log(OVLogLevelError, "script download of configuration %@ did not finish in time",
                 scripts[index].first->uuid());
    }
    lock.lock();
    batch->allReported.wait(lock, [&] { return batch->outstanding == 0; });
  }
  batch->report = nullptr;
}

bool OVScriptManager::save(OVError* error) {
  OVLog::log(OVLogLevelDebug, "script manager save");
  OVError saveError;
  registrySaved_ = scriptConfigs_->save(&saveError);
  if (registrySaved_) return true;
  OVLog::log(OVLogLevelError, "The script registry cannot be saved: %@", saveError);
  if (error != nullptr) *error = std::move(saveError);
  return false;
}
