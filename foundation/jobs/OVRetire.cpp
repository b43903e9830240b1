/*
 * Clears this client's local traces in a fixed sequence of steps, where a failed step does not
 * stop the next. Data files are picked from the table of stored files instead of emptying the
 * folder, so a file the table does not mark for removal stays. The job files come last and go
 * through OVLaunchAgent, which also has the job control forget the jobs.
 */
#include "foundation/jobs/OVRetire.h"

#include <system_error>

#include "foundation/base/OVStoredFileNames.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/jobs/OVLaunchAgent.h"
#include "foundation/log/OVLog.h"
#include "foundation/storage/OVAPNSToken.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVSharedNames.h"
#include "foundation/storage/OVUserDefaults.h"

namespace {

void removeDataFiles(const OVSettings& settings) {
  std::filesystem::path folder = getClientDataDirectoryURL(settings);
  // With an empty folder the names below would be relative to the working folder, and files there
  // would be deleted.
  if (folder.empty()) return;
  for (const OVStoredFile* file : kOVStoredFiles) {
    if (file->folder != OVStoredFolder::ApplicationData) continue;
    if (file->retire != OVRetireAction::Removes) continue;
    std::error_code ignored;
    std::filesystem::remove(folder / file->name, ignored);
  }
}

void forgetAcknowledgedPushToken(const OVSettings& settings) {
  std::filesystem::path file = OVAPNSToken::fileURL(settings);
  if (file.empty()) return;
  std::shared_ptr<OVAPNSToken> token = OVAPNSToken::initFromURL(file);
  if (!token) return;
  // The token itself stays in the file; only the record of its last sending is blanked.
  token->setLastSent(std::string());
  // Best effort, as every step of the retire: should it fail, the token goes to the next
  // server only once it changes.
  (void)token->saveToURL(file);
}

}  // namespace

void retire(const OVSettings& settings, OVJobControl& jobControl) {
  OVLog::log(OVLogLevelInfo, "Removing this computer's enrolment");

  // One rewrite of the defaults keeps the server name, so no interruption can lose it.
  OVError error;
  if (!OVUserDefaults::standardUserDefaults(settings).removePersistentDomain({kOVServerDefaultKey},
                                                                             &error)) {
    OVLog::log(OVLogLevelWarning, "retire: the user defaults stay: %@", error);
  }
  removeScriptFiles(settings);
  removeDataFiles(settings);
  forgetAcknowledgedPushToken(settings);
  OVLSecIdentity::deleteIdentityFromKeyChain(settings);

  if (settings.launchAgentsFolder.empty()) return;
  // removePath() takes the label from the file, so the runner's job is forgotten under the right
  // name whether its mode was "user" or "root".
  OVLaunchAgent::removePath(ovu_runnerJobFile(settings), jobControl);
  OVLaunchAgent::removePath(ovu_beaconerJobFile(settings), jobControl);
}

void retire(const OVSettings& settings) {
  std::shared_ptr<OVJobControl> jobControl = ovu_systemJobControl(settings);
  retire(settings, *jobControl);
}
