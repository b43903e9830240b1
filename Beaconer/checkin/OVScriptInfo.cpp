/*
 * Takes one script from its URL to a file in the runner's input folder, and keeps the times and
 * result that tell whether it is due, running or finished. downloadForSession() sets the state to
 * Downloading and starts the request; finishDownload() decrypts the answer and has writeScript()
 * verify and store it. Success, failure and abandonment all end in completeLocked(), which settles
 * the state and calls the waiters with the lock released. downloadLock_ guards the state, error,
 * task and waiters; start() and complete() change the times without taking it.
 */
#include "Beaconer/checkin/OVScriptInfo.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "foundation/base/OVBase64.h"
#include "foundation/base/OVErrorCodes.h"
#include "foundation/crypto/OVCMSVerification.h"
#include "foundation/crypto/OVScriptPayload.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVURLParts.h"
#include "foundation/runner/OVRunnerFileNames.h"
#include "foundation/runner/OVScript.h"
#include "foundation/runner/OVWrappedScript.h"
#include "foundation/storage/OVApplicationData.h"

namespace {

// The cast drops whatever is finer than OVPlistDate's own precision; a finer clock time would not
// convert to it implicitly.
OVPlistDate now() {
  return std::chrono::time_point_cast<OVPlistDate::duration>(std::chrono::system_clock::now());
}

OVError scriptError(long code, std::string description) {
  OVError error;
  ovu_setError(&error, kOVScriptErrorDomain, code, std::move(description));
  return error;
}

// Decodes each sequence and checks its value, so overlong forms, surrogates and values above
// 0x10FFFF fail as well as broken sequences. C3 A9 gives (3 << 6) | 0x29 = 0xE9 and passes; C0 AF
// gives 0x2F, which is below 0x80 for two bytes, and fails. Empty text passes.
bool isUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    // Keeps the loop below inside the text: E2 82 at the end announces three bytes but has two,
    // and is refused here.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. Single bytes
    // were handled above, so the first two places are fillers.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::optional<OVScriptDownloadState> OVRecordValueCoder<OVScriptDownloadState>::load(
    const OVPlistValue& stored, std::string& reason) {
  const std::optional<int64_t> number = ovu_recordIntegerFromValue(stored, reason);
  if (!number) return std::nullopt;
  // Compared with the known states rather than cast, so that a stored number outside them is
  // reported with a reason and does not become an enum value that no branch expects.
  for (OVScriptDownloadState state :
       {OVScriptDownloadState::NotDownloaded, OVScriptDownloadState::Downloading,
        OVScriptDownloadState::Downloaded, OVScriptDownloadState::Failed}) {
    if (*number == ovu_downloadStateNumber(state)) return state;
  }
  reason = std::to_string(*number) + " is no download state";
  return std::nullopt;
}

std::shared_ptr<OVScriptInfo> OVScriptInfo::initWithURL(std::optional<OVURL> url, std::string uuid,
                                                        std::string configUUID) {
  auto entry = std::make_shared<OVScriptInfo>();
  entry->scriptURL_ = std::move(url);
  entry->uuid_ = std::move(uuid);
  entry->configUUID_ = std::move(configUUID);
  // Due from the moment it is created: isTimeToRun() holds until the script starts, completes or
  // fails to download.
  entry->scheduledAt_ = now();
  return entry;
}

// The strings are the keys of the stored entry, so renaming one loses that value from files
// already written. The download error, task and waiters are not listed and live in memory only.
const std::vector<OVRecordProperty>& OVScriptInfo::declaredProperties() const {
  static const std::vector<OVRecordProperty> properties = {
      ovRecordProperty("download_state", &OVScriptInfo::download_state_),
      ovRecordProperty("configUUID", &OVScriptInfo::configUUID_),
      ovRecordProperty("uuid", &OVScriptInfo::uuid_),
      ovRecordProperty("startedAt", &OVScriptInfo::startedAt_),
      ovRecordProperty("completedAt", &OVScriptInfo::completedAt_),
      ovRecordProperty("scheduledAt", &OVScriptInfo::scheduledAt_),
      ovRecordProperty("scriptURL", &OVScriptInfo::scriptURL_),
      ovRecordProperty("code", &OVScriptInfo::code_),
      ovRecordProperty("resultFileName", &OVScriptInfo::resultFileName_),
  };
  return properties;
}

// Runs at most one download at a time for the entry. `completion` may be called before this
// returns, when the outcome is already settled or the URL is refused; otherwise it is called when
// the download ends.
void OVScriptInfo::downloadForSession(OVTransport& session, const std::string& keyBase64,
                                      std::optional<OVPlistData> signingCertificate,
                                      const OVSettings& settings, Completion completion) {
  const std::string url = scriptURL_ ? scriptURL_->absoluteString() : std::string();
  {
    std::unique_lock lock(downloadLock_);
    // Failed counts as settled too: another call repeats the kept error and does not try again
    // until resetDownloadState().
    if (download_state_ == OVScriptDownloadState::Downloaded ||
        download_state_ == OVScriptDownloadState::Failed) {
      // Copied so that the lock can be released before the completion runs; a completion that asks
      // this entry for its state would otherwise deadlock on the same mutex.
      const std::optional<OVError> error = download_error_;
      const int32_t state = ovu_downloadStateNumber(download_state_);
      lock.unlock();
      OVLog::log(OVLogLevelDebug,
                 "script is already downloaded: download_state=%@ uuid=%@ url=%@ error=%@", state,
                 uuid_, ovu_URLForLog(url), error ? ovu_errorText(*error) : std::string("(null)"));
      completion(error);
      return;
    }
    if (download_state_ == OVScriptDownloadState::Downloading) {
      OVLog::log(OVLogLevelDebug, "script is downloading: download_state=%@ uuid=%@ url=%@",
                 ovu_downloadStateNumber(download_state_), uuid_, ovu_URLForLog(url));
      // Called when the running download ends, so that every caller hears back once.
      waiters_.push_back(std::move(completion));
      return;
    }
    // Set under the lock that covered the checks above, so of two callers at once only one starts
    // a request. Should the download be abandoned before the completion is queued below,
    // waitForDownloadToComplete() finds it settled and calls the completion directly.
    download_state_ = OVScriptDownloadState::Downloading;
    download_error_.reset();
  }

  // Hand the completion over as the only waiter of this download.
  waitForDownloadToComplete(std::move(completion));

  // Checked after the completion was queued, so that fail() delivers this error the way it
  // delivers the others.
  if (!ovu_isHTTPSURL(url)) {
    OVLog::log(OVLogLevelError, "script download url is not an https URL: %@", ovu_URLForLog(url));
    fail(scriptError(kOVScriptErrorNoURL, "script download url is not an https URL"));
    return;
  }

  OVURLRequest request;
  request.url = url;
  OVLog::log(OVLogLevelDebug, "script download with url:%@", ovu_URLForLog(url));
  // Keeps the entry alive until the answer has been handled, which requires that a shared_ptr owns
  // it. The key, certificate and settings are captured as copies because the request can outlast
  // this call.
  auto self = shared_from_this();
  std::shared_ptr<OVHTTPTask> task = session.dataTask(
      std::move(request), [self, keyBase64, signingCertificate, settings](OVHTTPTaskResult result) {
        self->finishDownload(std::move(result), keyBase64, signingCertificate, settings);
      });
  // The lock is taken only after dataTask() returned, since a handler that ran inside it would
  // need the same lock. By now the download may have ended, and then the task is not kept.
  std::lock_guard lock(downloadLock_);
  if (download_state_ == OVScriptDownloadState::Downloading) downloadTask_ = std::move(task);
}

void OVScriptInfo::finishDownload(OVHTTPTaskResult result, const std::string& keyBase64,
                                  const std::optional<OVPlistData>& signingCertificate,
                                  const OVSettings& settings) {
  const std::string url = ovu_URLForLog(scriptURL_ ? scriptURL_->absoluteString() : "");
  if (result.error) {
    OVLog::log(OVLogLevelError, "script download(%@) error: %@", url, ovu_errorText(*result.error));
    fail(*result.error);
    return;
  }
  // An answer without a response counts as status 0 and so takes the failure branch.
  const long status = result.response ? result.response->statusCode : 0;
  if (status != 200) {
    OVLog::log(OVLogLevelError, "script download(%@) response error: %@", url, status);
    const std::string body(result.data.begin(), result.data.end());
    // The HTTP status becomes the error code and the body its description: a 404 with the body
    // "gone" gives code 404 and "gone". A body that is not UTF-8 leaves the description empty.
    fail(scriptError(status, isUTF8(body) ? body : std::string()));
    return;
  }
  const std::string body(result.data.begin(), result.data.end());
  const std::vector<uint8_t> payload = ovu_dataFromBase64String(body);
  const std::vector<uint8_t> key = ovu_dataFromBase64String(keyBase64);
  const std::optional<std::vector<uint8_t>> plain = decryptScriptPayload(payload, key);
  // An empty plaintext is treated like a failed decryption, so writeScript() gets at least one
  // byte.
  if (!plain || plain->empty()) {
    OVLog::log(OVLogLevelError, "script decrypt error");
    fail(scriptError(kOVScriptErrorDecrypt, "Script decrypt error"));
    return;
  }
  // The file is written under the lock, so that it appears only for a download that nobody
  // abandoned: once the failure was reported, the runner must not get the script.
  std::unique_lock lock(downloadLock_);
  if (download_state_ != OVScriptDownloadState::Downloading) {
    OVLog::log(OVLogLevelInfo, "script download(%@) ended after it was abandoned", url);
    return;
  }
  // Runs with downloadLock_ held, so neither writeScript() nor what it calls may use a method of
  // this entry that takes the lock. For the same reason the failure goes to completeLocked() and
  // not to fail().
  if (!writeScript(*plain, signingCertificate.value_or(OVPlistData{}), settings)) {
    completeLocked(lock, OVScriptDownloadState::Failed,
                   scriptError(kOVScriptErrorValidation, "Script validation error"));
    return;
  }
  completeLocked(lock, OVScriptDownloadState::Downloaded, std::nullopt);
}

// The first outcome stands: an error that arrives after the download was abandoned or finished is
// dropped, and the waiters are not called twice.
void OVScriptInfo::fail(OVError error) {
  std::unique_lock lock(downloadLock_);
  if (download_state_ != OVScriptDownloadState::Downloading) return;
  completeLocked(lock, OVScriptDownloadState::Failed, std::move(error));
}

// Returns true only when this call ended the download. The task is copied first because
// completeLocked() clears downloadTask_. Cancelling comes last, with the lock released and the
// state already Failed, so an answer or error that still arrives is ignored.
bool OVScriptInfo::abandonDownload(OVError error) {
  std::unique_lock lock(downloadLock_);
  if (download_state_ != OVScriptDownloadState::Downloading) return false;
  const std::shared_ptr<OVHTTPTask> task = downloadTask_;
  completeLocked(lock, OVScriptDownloadState::Failed, std::move(error));
  if (task) task->cancel();
  return true;
}

// The verified content serves to check the script and to choose its owner; what gets wrapped and
// written is the signed payload itself, so the signature travels with the file.
bool OVScriptInfo::writeScript(std::span<const uint8_t> signedPayload,
                               const OVPlistData& signingCertificate, const OVSettings& settings) {
  OVError verifyError;
  const std::optional<std::vector<uint8_t>> content =
      decodeSignedDataValidatingRoot(signedPayload, signingCertificate, &verifyError);
  if (!content) {
    OVLog::log(OVLogLevelError, "Error validating script: %@", verifyError.description);
    return false;
  }
  const OVScriptPtr script = OVScript::initWithPlistData(
      std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
  if (!script) {
    OVLog::log(OVLogLevelError, "Error validating script: the content is no script");
    return false;
  }
  // An identifier that yields no file name is refused before a path is built from it or a folder
  // is created.
  const std::optional<std::string> fileName = ovu_wrappedScriptFileName(uuid_);
  if (!fileName) {
    OVLog::log(OVLogLevelError, "Error writing script: %@ is no script identifier", uuid_);
    return false;
  }
  const OVWrappedScriptPtr wrapped =
      OVWrappedScript::wrappedScriptWithScript(signedPayload, configUUID_, uuid_);
  const std::optional<std::string> bytes = wrapped ? wrapped->plistData() : std::nullopt;
  if (!bytes) {
    OVLog::log(OVLogLevelError, "Error writing script: %@", *fileName);
    return false;
  }
  // The script's own setting picks the input folder, and the same owner is passed on when the file
  // is written.
  const std::string owner = script->getRunAsRoot() ? "root" : "user";
  const std::filesystem::path folder = getScriptsInputDirectoryURL(settings, owner, std::nullopt);
  OVError folderError;
  if (!ovu_createDirectory(folder, kOVPrivateFolderMode, &folderError)) {
    OVLog::log(OVLogLevelError, "Error creating script input directory: %@ error=%@",
               folder.string(), ovu_errorText(folderError));
    return false;
  }
  const std::filesystem::path file = folder / *fileName;
  if (!ovu_writeRunnerFile(settings, owner, file, *bytes)) {
    OVLog::log(OVLogLevelError, "Error writing script: %@", file.string());
    return false;
  }
  return true;
}

// Unlike fail(), does not look at the current state: it sets the new one whatever came before and
// calls those waiting.
void OVScriptInfo::downloadComplete(OVScriptDownloadState state, std::optional<OVError> error) {
  std::unique_lock lock(downloadLock_);
  completeLocked(lock, state, std::move(error));
}

// Expects `lock` to be held and returns with it released, so callers must not touch guarded fields
// afterwards. Swapping the waiters into a local list calls each one once and lets a waiter use
// this entry again, even to queue another completion, without a deadlock or a change to the list
// being walked.
void OVScriptInfo::completeLocked(std::unique_lock<std::mutex>& lock, OVScriptDownloadState state,
                                  std::optional<OVError> error) {
  download_state_ = state;
  download_error_ = error;
  downloadTask_.reset();
  std::vector<Completion> waiters;
  waiters.swap(waiters_);
  lock.unlock();
  for (Completion& waiter : waiters) waiter(error);
}

// Waits only while a download runs. Before a first download the waiter is called at once without
// an error, so a missing error alone does not prove that the script was downloaded.
void OVScriptInfo::waitForDownloadToComplete(Completion waiter) {
  std::unique_lock lock(downloadLock_);
  if (download_state_ != OVScriptDownloadState::Downloading) {
    const std::optional<OVError> error = download_error_;
    lock.unlock();
    waiter(error);
    return;
  }
  waiters_.push_back(std::move(waiter));
}

void OVScriptInfo::start() {
  startedAt_ = now();
  // Ends the script's turn: without a schedule, isTimeToRun() is false and scriptToRun() moves on
  // to the next entry.
  scheduledAt_.reset();
}

// Takes the result file's modification time as the moment of completion, because the file may be
// read well after the script ended: written at 10:00 and read at 10:05, it gives 10:00. If the
// file has no readable status, the current time is used. A later call replaces the code and file
// name but keeps the first completion time.
void OVScriptInfo::complete(int32_t code, const std::filesystem::path& resultFile) {
  if (!completedAt_) {
    struct stat info {};
    if (::stat(resultFile.c_str(), &info) == 0) {
      // Seconds and nanoseconds are added separately, the latter cut to the clock's tick: with a
      // microsecond clock, 10 s and 1500 ns become 10.000001 s.
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      completedAt_ = std::chrono::time_point_cast<OVPlistDate::duration>(modified);
    } else {
      completedAt_ = now();
    }
  }
  code_ = code;
  resultFileName_ = resultFile.string();
  scheduledAt_.reset();
}

// True once a download has ended, even in failure; whether the script was stored shows in
// download_state().
bool OVScriptInfo::isDownloaded() const {
  std::lock_guard lock(downloadLock_);
  return download_state_ == OVScriptDownloadState::Downloaded ||
         download_state_ == OVScriptDownloadState::Failed;
}

bool OVScriptInfo::isRunning() const { return startedAt_ && !completedAt_; }

// A schedule equal to the current time is already due. The script need not be downloaded yet; only
// a failed download holds it back, until the state is reset, as loading the registry does.
// download_state() takes the lock, so this must not be called with it held.
bool OVScriptInfo::isTimeToRun() const {
  return scheduledAt_ && *scheduledAt_ <= now() &&
         download_state() != OVScriptDownloadState::Failed;
}

OVScriptDownloadState OVScriptInfo::download_state() const {
  std::lock_guard lock(downloadLock_);
  return download_state_;
}

std::optional<OVError> OVScriptInfo::download_error() const {
  std::lock_guard lock(downloadLock_);
  return download_error_;
}

// Leaves the task and the waiters alone, so it suits an entry with no download running, such as
// one just loaded.
void OVScriptInfo::resetDownloadState() {
  std::lock_guard lock(downloadLock_);
  download_state_ = OVScriptDownloadState::NotDownloaded;
  download_error_.reset();
}

// download_state_ is among the stored properties and can change when a download ends, so the lock
// is held while the properties are read.
OVPlistDictionary OVScriptInfo::storedDictionary() const {
  std::lock_guard lock(downloadLock_);
  return dictionaryWithPropertiesOfObject();
}
