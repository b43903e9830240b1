#include "foundation/net/OVDownloadManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "foundation/base/OVURL.h"
#include "foundation/concurrency/OVGroup.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVCurlFetcher.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

// Files being downloaded are hidden under a name with a leading dot; the stored file has the
// same name without it.
constexpr const char* kPartialPattern = ".OVDownload_XXXXXX.tmp";
constexpr int kPartialSuffixLength = 4;
constexpr unsigned kMaxParallelDownloads = 8;

// The partial file of one download, removed unless it was stored.
class PartialFile {
 public:
  explicit PartialFile(const std::filesystem::path& folder) {
    std::string pattern = (folder / kPartialPattern).string();
    fd_ = ::mkostemps(pattern.data(), kPartialSuffixLength, O_CLOEXEC);
    if (fd_ >= 0) path_ = pattern;
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !stored_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path storedPath() const {
    return path_.parent_path() / path_.filename().string().substr(1);
  }

  // Moves the complete file to storedPath(), never over an existing file.
  bool store(int& failure) {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      failure = errno;
      return false;
    }
    fd_ = -1;
    std::filesystem::path target = storedPath();
    int moved = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without the no-replace rename still refuse to link over a file.
      moved = ::link(path_.c_str(), target.c_str());
      if (moved == 0) ::unlink(path_.c_str());
    }
    if (moved != 0) {
      failure = errno;
      return false;
    }
    stored_ = true;
    return true;
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  bool stored_ = false;
};

}  // namespace

OVDownloadManager::Options OVDownloadManager::Options::fromSettings(const OVSettings& settings,
                                                                    std::string userAgent) {
  Options options;
  options.userAgent = std::move(userAgent);
  options.caBundle = settings.caBundle;
  options.idleTimeout = settings.downloadIdleTimeout;
  options.maxBytes = settings.downloadMaxBytes;
  return options;
}

OVDownloadManager::OVDownloadManager(Options options) : options_(std::move(options)) {
  OVCurlFetcher::Options fetch;
  fetch.userAgent = options_.userAgent;
  fetch.caBundle = options_.caBundle;
  fetch.idleTimeout = options_.idleTimeout;
  fetch.maxBytes = options_.maxBytes;
  fetch.clock = options_.clock;
  fetcher_ = std::make_unique<OVCurlFetcher>(std::move(fetch));
}

OVDownloadManager::~OVDownloadManager() = default;

std::optional<std::filesystem::path> OVDownloadManager::downloadFileAtUrl(
    const std::string& url, const std::filesystem::path& folder, OVError* error,
    const BodyObserver& observer) {
  const std::string shownURL = ovu_URLForLog(url);
  OVLog::log(OVLogLevelInfo, "Starting download OVP package from URL: '%@'", shownURL);

  PartialFile partial(folder);
  if (partial.fd() < 0) {
    ovu_setPOSIXError(error, errno, "Cannot store a download in " + folder.string());
    OVLog::log(OVLogLevelError, "Failed to dowload from URL '%@'", shownURL);
    return std::nullopt;
  }

  int storeErrno = 0;
  auto store = [&](std::string_view bytes) {
    if (!ovu_writeAll(partial.fd(), bytes)) {
      storeErrno = errno;
      return false;
    }
    if (observer) {
      try {
        observer(bytes);
      } catch (...) {
        return false;
      }
    }
    return true;
  };

  std::string current = url;
  uint64_t bodyBytes = 0;
  for (int hop = 0;; ++hop) {
    OVError fetchError;
    std::optional<OVCurlFetcher::Hop> answer =
        fetcher_->fetch(current, bodyBytes, store, &fetchError);
    if (!answer) {
      if (storeErrno != 0) {
        ovu_setPOSIXError(error, storeErrno, "Cannot store the download");
      } else if (error != nullptr) {
        *error = std::move(fetchError);
      }
      OVLog::log(OVLogLevelError, "Failed to dowload from URL '%@'", shownURL);
      return std::nullopt;
    }
    if (answer->status == 0) {
      ovu_setError(error, kOVDeviceManagementErrorDomain, kOVDownloadErrorNotHTTP, "");
      return std::nullopt;
    }
    if (!answer->redirectURL.empty()) {
      if (hop >= options_.maxRedirects) {
        ovu_setError(error, kOVTransportErrorDomain, kOVTransportErrorTooManyRedirects,
                     "More than " + std::to_string(options_.maxRedirects) + " redirects");
        OVLog::log(OVLogLevelError, "Failed to dowload from URL '%@'", shownURL);
        return std::nullopt;
      }
      OVLog::log(OVLogLevelInfo, "Redirecting to '%@' with response URL '%@'",
                 ovu_URLForLog(answer->redirectURL), ovu_URLForLog(answer->url));
      current = std::move(answer->redirectURL);
      continue;
    }
    if (answer->status != 200) {
      ovu_setError(error, kOVDeviceManagementErrorDomain, kOVDownloadErrorHTTPStatus, "");
      return std::nullopt;
    }
    break;
  }

  OVLog::log(OVLogLevelDebug, "downloadTaskWithURL completed with status code: %@ for URL '%@'",
             200, shownURL);
  std::filesystem::path destination = partial.storedPath();
  int failure = 0;
  if (!partial.store(failure)) {
    OVLog::log(OVLogLevelError, "Failed to move the dowloaded file from URL '%@' to '%@'",
               partial.path(), destination);
    ovu_setPOSIXError(error, failure, "Cannot store the download at " + destination.string());
    return std::nullopt;
  }
  OVLog::log(OVLogLevelInfo, "Download fininshed, saved at '%@'", destination);
  return destination;
}

void OVDownloadManager::downloadFilesInSeriesAt(const std::vector<std::string>& urls,
                                                const std::filesystem::path& folder,
                                                const Completion& completion) {
  for (const std::string& url : urls) {
    OVError error;
    std::optional<std::filesystem::path> stored = downloadFileAtUrl(url, folder, &error);
    if (completion) completion(stored.has_value(), stored, url, stored ? nullptr : &error);
  }
}

void OVDownloadManager::downloadFilesAt(const std::vector<std::string>& urls,
                                        const std::filesystem::path& folder,
                                        const Completion& completion) {
  if (urls.empty()) return;
  unsigned width = static_cast<unsigned>(std::min<size_t>(urls.size(), kMaxParallelDownloads));
  OVConcurrentQueue workers("com.orvane.download.workers", width);
  OVGroup group;
  for (const std::string& url : urls) {
    group.async(workers, [this, &url, &folder, &completion] {
      OVError error;
      std::optional<std::filesystem::path> stored = downloadFileAtUrl(url, folder, &error);
      if (completion) completion(stored.has_value(), stored, url, stored ? nullptr : &error);
    });
  }
  group.wait();
}
