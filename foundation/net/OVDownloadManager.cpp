/*
 * Fetches URLs into a folder by way of a hidden staged file that gets its final name only after
 * the whole body is stored and observed. One download follows redirects hop by hop, feeds the body
 * to a block writer, waits for that writer to finish and then commits the file. The list
 * operations run the same download for each URL, in turn or on a bounded set of workers, and share
 * one lazily made fetcher. A separate sweep removes staged files left by an earlier process.
 */
#include "foundation/net/OVDownloadManager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "foundation/base/OVStoredFileNames.h"
#include "foundation/base/OVURL.h"
#include "foundation/concurrency/OVGroup.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/log/OVLog.h"
#include "foundation/net/OVDownloadBodyWriter.h"
#include "foundation/platform/OVCurlFetcher.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

// Files being downloaded are hidden under a name with a leading dot; the stored file has the
// same name without it.
constexpr std::string_view kPartialPrefix = kOVPartialDownloadFile.name;
constexpr std::string_view kPartialSuffix = kOVPartialDownloadFile.after;
// Caps the workers of one downloadFilesAt call; two calls at once have up to this many each.
constexpr unsigned kMaxParallelDownloads = 8;

// The stored file has the name of the partial one without its leading dot.
std::filesystem::path storedPathOf(const std::filesystem::path& partial) {
  return partial.parent_path() / partial.filename().string().substr(1);
}

}  // namespace

// The redirect limit and the clock keep their defaults, since the settings are not asked for them.
OVDownloadManager::Options OVDownloadManager::Options::fromSettings(
    const OVSettings& settings, std::function<std::string()> userAgent) {
  Options options;
  options.userAgent = std::move(userAgent);
  options.caBundle = settings.caBundle;
  options.idleTimeout = settings.downloadIdleTimeout;
  options.maxBytes = settings.downloadMaxBytes;
  return options;
}

OVDownloadManager::OVDownloadManager(Options options) : options_(std::move(options)) {}

OVCurlFetcher& OVDownloadManager::fetcher() {
  // Parallel downloads may arrive here together: one makes the fetcher while the others wait.
  // Should the user agent callback throw, the flag stays unset and the next download tries again.
  std::call_once(fetcherMade_, [this] {
    OVCurlFetcher::Options fetch;
    if (options_.userAgent) fetch.userAgent = options_.userAgent();
    fetch.caBundle = options_.caBundle;
    fetch.idleTimeout = options_.idleTimeout;
    fetch.maxBytes = options_.maxBytes;
    fetch.clock = options_.clock;
    fetcher_ = std::make_unique<OVCurlFetcher>(std::move(fetch));
  });
  return *fetcher_;
}

// Defined here, where OVCurlFetcher is a complete type, because the unique_ptr must be able to
// delete it.
OVDownloadManager::~OVDownloadManager() = default;

// A folder that cannot be opened gives 0, and an error during the walk ends it with the count so
// far. One file that cannot be removed is logged and the walk goes on.
size_t OVDownloadManager::removePartialDownloads(const std::filesystem::path& folder) {
  size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator walk(folder, error), end; !error && walk != end;
       walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    // Both ends of the name must match. A finished download has lost its leading dot and so is
    // passed over.
    if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix)) continue;
    const std::optional<OVFileStatus> status = ovu_fileStatus(walk->path());
    if (!status || !status->regularFile) continue;
    OVError failure;
    if (ovu_removeFile(walk->path(), &failure)) {
      ++removed;
    } else {
      OVLog::log(OVLogLevelError, "Cannot remove the partial download %@: %@",
                 walk->path().string(), failure.description);
    }
  }
  return removed;
}

std::optional<std::filesystem::path> OVDownloadManager::downloadFileAtUrl(
    const std::string& url, const std::filesystem::path& folder, OVError* error,
    const BodyObserver& observer, std::stop_token stop) {
  const std::string shownURL = ovu_URLForLog(url);
  OVLog::log(OVLogLevelDetail, "Starting download OVP package from URL: '%@'", shownURL);
  // The line that says a download failed says why (a full disk, a refused server), so that the
  // journal, which keeps only Warning and above, shows it.
  auto fail = [&](OVError failure) -> std::optional<std::filesystem::path> {
    OVLog::log(OVLogLevelError, "Failed to dowload from URL '%@': %@", shownURL,
               failure.description);
    if (error != nullptr) *error = std::move(failure);
    return std::nullopt;
  };

  OVError failure;
  OVStagedFile partial(folder, kPartialPrefix, kPartialSuffix, kOVPrivateFileMode, &failure);
  if (!partial.valid()) return fail(std::move(failure));

  // Declared after the staged file so that it is destroyed first: on every early return its
  // threads are joined before the file they write to goes away.
  OVDownloadBodyWriter writer(partial, observer);
  // The stop is asked here, on the transfer's thread, for every piece libcurl hands over (at
  // most 16 KiB): the writer's thread sees the body only a block at a time, and a body smaller
  // than a block not before it has all arrived. Asking costs one atomic load.
  auto store = [&](std::string_view bytes) { return !stop.stop_requested() && writer.add(bytes); };

  std::string current = url;
  uint64_t bodyBytes = 0;
  for (int hop = 0;; ++hop) {
    OVError fetchError;
    std::optional<OVCurlFetcher::Hop> answer =
        fetcher().fetch(current, bodyBytes, store, &fetchError);
    if (!answer) {
      // The fetcher only learns that a piece was refused, so the error it gives does not tell why.
      // When a write was the cause, the system's error, such as a full disk, takes its place.
      if (writer.storeErrno() != 0) {
        ovu_setPOSIXError(&fetchError, writer.storeErrno(), "Cannot store the download");
      }
      return fail(std::move(fetchError));
    }
    if (answer->status == 0) {
      ovu_setError(error, kOVDeviceManagementErrorDomain, kOVDownloadErrorNotHTTP, "");
      return std::nullopt;
    }
    // Looked at before the status, because a redirect does not answer 200 and would otherwise end
    // as a status error.
    if (!answer->redirectURL.empty()) {
      // With the default limit of 16, hops 0 to 15 may each redirect. A redirect answered at hop
      // 16, the seventeenth request, fails.
      if (hop >= options_.maxRedirects) {
        ovu_setError(&failure, kOVTransportErrorDomain, kOVTransportErrorTooManyRedirects,
                     "More than " + std::to_string(options_.maxRedirects) + " redirects");
        return fail(std::move(failure));
      }
      OVLog::log(OVLogLevelInfo, "Redirecting to '%@' with response URL '%@'",
                 ovu_URLForLog(answer->redirectURL), ovu_URLForLog(answer->url));
      current = std::move(answer->redirectURL);
      continue;
    }
    // Other success codes are refused as well: a 206, for one, carries only part of the file.
    if (answer->status != 200) {
      ovu_setError(error, kOVDeviceManagementErrorDomain, kOVDownloadErrorHTTPStatus, "");
      return std::nullopt;
    }
    break;
  }

  // The transfer may be over while blocks still wait in memory, so the file must not be committed
  // before this returns true. A stop requested after the last piece has no effect any more.
  if (!writer.finish()) {
    if (writer.storeErrno() != 0) {
      ovu_setPOSIXError(&failure, writer.storeErrno(), "Cannot store the download");
    } else {
      // With no write error recorded, what failed was the observer, which threw.
      ovu_setError(&failure, kOVTransportErrorDomain, kOVTransportErrorCancelled,
                   "The download was abandoned by its reader");
    }
    return fail(std::move(failure));
  }
  OVLog::log(OVLogLevelDebug, "downloadTaskWithURL completed with status code: %@ for URL '%@'",
             200, shownURL);
  std::filesystem::path destination = storedPathOf(partial.path());
  // Comes after the observer has seen the whole body, so a caller that hashes must still go by the
  // returned path to know whether a file exists.
  if (!partial.commit(destination, OVStagedFile::Replace::Never, error)) {
    OVLog::log(OVLogLevelError, "Failed to move the dowloaded file from URL '%@' to '%@'",
               partial.path(), destination);
    return std::nullopt;
  }
  OVLog::log(OVLogLevelDetail, "Download fininshed, saved at '%@'", destination);
  return destination;
}

void OVDownloadManager::downloadFilesInSeriesAt(const std::vector<std::string>& urls,
                                                const std::filesystem::path& folder,
                                                const Completion& completion) {
  for (const std::string& url : urls) {
    OVError error;
    std::optional<std::filesystem::path> stored = downloadFileAtUrl(url, folder, &error);
    // The error lives only for this round of the loop; a completion that wants to keep it must
    // copy it. A failed URL does not stop those after it.
    if (completion) completion(stored.has_value(), stored, url, stored ? nullptr : &error);
  }
}

void OVDownloadManager::downloadFilesAt(const std::vector<std::string>& urls,
                                        const std::filesystem::path& folder,
                                        const Completion& completion) {
  if (urls.empty()) return;
  // Three URLs get 3 workers, twenty get 8 and the rest queue. The return above keeps the width
  // from being 0.
  unsigned width = static_cast<unsigned>(std::min<size_t>(urls.size(), kMaxParallelDownloads));
  OVConcurrentQueue workers("com.orvane.download.workers", width);
  OVGroup group;
  for (const std::string& url : urls) {
    // The references stay good because the group is waited for before this function returns.
    // Completions can run at the same time on several workers, so what they share needs its own
    // lock.
    group.async(workers, [this, &url, &folder, &completion] {
      OVError error;
      std::optional<std::filesystem::path> stored = downloadFileAtUrl(url, folder, &error);
      if (completion) completion(stored.has_value(), stored, url, stored ? nullptr : &error);
    });
  }
  group.wait();
}
