#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"
#include "foundation/base/OVURL.h"
#include "foundation/net/OVTransport.h"
#include "foundation/storage/OVPlistRecord.h"

// How far the download of an agent script got. Stored in "scripts.plist" as its number.
enum class OVScriptDownloadState : int32_t {
  NotDownloaded = 0,
  Downloading = 1,
  // Downloaded, verified and its wrapped script file written.
  Downloaded = 2,
  Failed = 3,
};

// The state's number, as the file and the log lines give it.
constexpr int32_t ovu_downloadStateNumber(OVScriptDownloadState state) {
  return static_cast<int32_t>(state);
}

// Stored as its number. Every entry loaded from the file starts as not downloaded again, so a
// number that names no state only costs that key (logged).
template <>
struct OVRecordValueCoder<OVScriptDownloadState> {
  static constexpr OVRecordValueKind kind = OVRecordValueKind::Plain;
  static std::optional<OVPlistValue> save(OVScriptDownloadState state) {
    return std::optional<OVPlistValue>(std::in_place,
                                       static_cast<long long>(ovu_downloadStateNumber(state)));
  }
  static std::optional<OVScriptDownloadState> load(const OVPlistValue& stored, std::string& reason);
};

// One agent script Beaconer was given: where its payload comes from, how far its download got,
// and what the runner reported. Stored in "scripts.plist" by the record rule; the error, the
// waiters and the lock never reach the file.
//
// A download fetches the encrypted payload over the check-in session, decrypts it, checks its
// signature against the script signing certificate and only then writes the wrapped script file
// into the input folder of the runner that is to run it.
class OVScriptInfo : public OVPlistRecord<OVScriptInfo>,
                     public std::enable_shared_from_this<OVScriptInfo> {
 public:
  // Called with nothing on success, else with the reason.
  using Completion = std::function<void(const std::optional<OVError>& error)>;

  // A new entry scheduled now, not downloaded. `url` is nothing when the server's text made no URL.
  static std::shared_ptr<OVScriptInfo> initWithURL(std::optional<OVURL> url, std::string uuid,
                                                   std::string configUUID);

  // For the record rule; use initWithURL().
  OVScriptInfo() = default;

  // Downloads, decrypts, verifies and writes the wrapped script file. `completion` runs exactly
  // once: at once when the entry was downloaded before (with that download's error), when the
  // running download ends when one is running, else when this download ends (on the session's
  // delegate queue). Only https URLs are fetched; the session's idle time-out and answer size
  // cap apply.
  void downloadForSession(OVTransport& session, const std::string& keyBase64,
                          std::optional<OVPlistData> signingCertificate, const OVSettings& settings,
                          Completion completion);

  // Records the outcome of a download and calls every waiter, outside the lock, with `error`.
  void downloadComplete(OVScriptDownloadState state, std::optional<OVError> error);

  // Ends the running download as failed with `error` for a caller that stops waiting: the
  // waiters are called with `error`, the exchange is cancelled, and whatever it still brings is
  // dropped, so no wrapped script file is written once the failure was reported. False, doing
  // nothing, when no download is running (it ended, and its waiters heard its outcome).
  bool abandonDownload(OVError error);

  // Calls `waiter` at once when no download is running, else when the running one ends.
  void waitForDownloadToComplete(Completion waiter);

  // Checks `signedPayload` against `signingCertificate` and writes the wrapped script file into
  // scripts/<root|user>/input. False, logged, when the signature does not verify, the content is
  // no script, the UUID is no well-formed UUID, or the file cannot be written.
  bool writeScript(std::span<const uint8_t> signedPayload, const OVPlistData& signingCertificate,
                   const OVSettings& settings);

  void start();
  // Records the runner's result: the first completion time (the file's modification time, or
  // now) is kept; the code and the file are replaced.
  void complete(int32_t code, const std::filesystem::path& resultFile);

  bool isDownloaded() const;
  bool isRunning() const;
  bool isTimeToRun() const;

  OVScriptDownloadState download_state() const;
  std::optional<OVError> download_error() const;
  const std::string& configUUID() const { return configUUID_; }
  const std::string& uuid() const { return uuid_; }
  const std::optional<OVURL>& scriptURL() const { return scriptURL_; }
  const std::optional<OVPlistDate>& startedAt() const { return startedAt_; }
  const std::optional<OVPlistDate>& completedAt() const { return completedAt_; }
  const std::optional<OVPlistDate>& scheduledAt() const { return scheduledAt_; }
  int32_t code() const { return code_; }
  const std::optional<std::string>& resultFileName() const { return resultFileName_; }

  // A loaded entry has no download running or done in this launch.
  void resetDownloadState();

  // The entry as the record rule stores it, taken under the download lock, since a download may
  // end on the session's delegate queue meanwhile.
  OVPlistDictionary storedDictionary() const;

 protected:
  const std::vector<OVRecordProperty>& declaredProperties() const override;

 private:
  void finishDownload(OVHTTPTaskResult result, const std::string& keyBase64,
                      const std::optional<OVPlistData>& signingCertificate,
                      const OVSettings& settings);
  // Ends the running download as failed; nothing when it was abandoned meanwhile.
  void fail(OVError error);
  // Records the outcome and calls the waiters after releasing `lock`, which holds downloadLock_.
  void completeLocked(std::unique_lock<std::mutex>& lock, OVScriptDownloadState state,
                      std::optional<OVError> error);

  mutable std::mutex downloadLock_;
  OVScriptDownloadState download_state_ = OVScriptDownloadState::NotDownloaded;
  std::optional<OVError> download_error_;
  // The exchange of the running download, for abandonDownload().
  std::shared_ptr<OVHTTPTask> downloadTask_;
  // Every waiter is kept, so that none is left uncalled when several wait for one download.
  std::vector<Completion> waiters_;

  std::string configUUID_;
  std::string uuid_;
  std::optional<OVPlistDate> startedAt_;
  std::optional<OVPlistDate> completedAt_;
  std::optional<OVPlistDate> scheduledAt_;
  std::optional<OVURL> scriptURL_;
  int32_t code_ = 0;
  std::optional<std::string> resultFileName_;
};
