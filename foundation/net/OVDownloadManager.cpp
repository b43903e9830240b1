#include "foundation/net/OVDownloadManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "foundation/device/OVDevice.h"
#include "foundation/concurrency/OVGroup.h"
#include "foundation/log/OVLog.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/platform/OVCurl.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

// Files being downloaded are hidden under a name with a leading dot; the stored file has the
// same name without it.
constexpr const char* kPartialPattern = ".OVDownload_XXXXXX.tmp";
constexpr int kPartialSuffixLength = 4;
constexpr unsigned kMaxParallelDownloads = 8;

struct Transfer {
  CURL* handle = nullptr;
  int fd = -1;
  uint64_t maxBytes = 0;
  uint64_t bodyBytes = 0;
  const OVDownloadManager::BodyObserver* observer = nullptr;
  std::chrono::milliseconds idleTimeout{0};
  std::chrono::steady_clock::time_point lastActivity;
  curl_off_t lastReceived = -1;
  curl_off_t lastSent = -1;
  bool idleExpired = false;
  bool capExceeded = false;
  int storeErrno = 0;
  bool observerFailed = false;
};

// Stores the body of a 200 answer; bodies of redirects and failures only count against the cap.
// Returning less than it was given makes libcurl abandon the transfer.
size_t onBody(char* data, size_t size, size_t count, void* context) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  size_t length = size * count;
  transfer.bodyBytes += length;
  if (transfer.bodyBytes > transfer.maxBytes) {
    transfer.capExceeded = true;
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return length;
  if (!ovu_writeAll(transfer.fd, std::string_view(data, length))) {
    transfer.storeErrno = errno;
    return 0;
  }
  if (transfer.observer && *transfer.observer) {
    try {
      (*transfer.observer)(std::string_view(data, length));
    } catch (...) {
      transfer.observerFailed = true;
      return 0;
    }
  }
  return length;
}

// Abandons a transfer on which no byte moved in either direction for the idle time-out, from
// the start of the request on. libcurl calls this at least once a second.
int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  auto now = std::chrono::steady_clock::now();
  if (received != transfer.lastReceived || sent != transfer.lastSent) {
    transfer.lastReceived = received;
    transfer.lastSent = sent;
    transfer.lastActivity = now;
    return 0;
  }
  if (now - transfer.lastActivity < transfer.idleTimeout) return 0;
  transfer.idleExpired = true;
  return 1;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

OVDownloadManager& OVDownloadManager::sharedInstance(const OVSettings& settings) {
  static OVDownloadManager manager(Options::fromSettings(settings, OVDevice(settings).userAgent()));
  return manager;
}

OVDownloadManager::OVDownloadManager(Options options)
    : options_(std::move(options)), share_(std::make_unique<OVCurlShare>()) {}

OVDownloadManager::~OVDownloadManager() = default;

std::optional<std::filesystem::path> OVDownloadManager::downloadFileAtUrl(
    const std::string& url, const std::filesystem::path& folder, OVError* error,
    const BodyObserver& observer) {
  OVLog::log(OVLogLevelInfo, "Starting download OVP package from URL: '%@'", url);

  PartialFile partial(folder);
  if (partial.fd() < 0) {
    ovu_setPOSIXError(error, errno, "Cannot store a download in " + folder.string());
    OVLog::log(OVLogLevelError, "Failed to dowload from URL '%@'", url);
    return std::nullopt;
  }
  OVCurlEasy handle = ovu_newCurlEasy();
  if (!handle) {
    ovu_setCurlError(error, CURLE_FAILED_INIT);
    OVLog::log(OVLogLevelError, "Failed to dowload from URL '%@'", url);
    return std::nullopt;
  }

  Transfer transfer;
  transfer.handle = handle.get();
  transfer.fd = partial.fd();
  transfer.maxBytes = options_.maxBytes;
  transfer.observer = &observer;
  transfer.idleTimeout = options_.idleTimeout;
  char errorText[CURL_ERROR_SIZE] = {};

  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_SHARE, share_->get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects are followed here, one hop at a time, so that each is logged and checked.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caBundle.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   std::max<long>(1, static_cast<long>(options_.idleTimeout.count())));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<uint64_t>(options_.maxBytes, INT64_MAX)));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

  std::string current = url;
  for (int hop = 0;; ++hop) {
    errorText[0] = '\0';
    transfer.lastActivity = std::chrono::steady_clock::now();
    transfer.lastReceived = transfer.lastSent = -1;
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
      if (transfer.storeErrno != 0) {
        ovu_setPOSIXError(error, transfer.storeErrno, "Cannot store the download");
      } else if (transfer.capExceeded || result == CURLE_FILESIZE_EXCEEDED) {
        ovu_setCurlError(error, CURLE_FILESIZE_EXCEEDED, "The download is larger than allowed");
      } else if (transfer.idleExpired) {
        ovu_setCurlError(error, CURLE_OPERATION_TIMEDOUT,
                         "No data arrived within the idle time-out");
      } else if (transfer.observerFailed) {
        ovu_setCurlError(error, CURLE_WRITE_ERROR, "The download was abandoned by its reader");
      } else {
        ovu_setCurlError(error, result, errorText);
      }
      OVLog::log(OVLogLevelError, "Failed to dowload from URL '%@'", url);
      return std::nullopt;
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
      ovu_setError(error, kOVDeviceManagementErrorDomain, kOVDownloadErrorNotHTTP, "");
      return std::nullopt;
    }
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (isRedirect(status) && location != nullptr) {
      if (hop >= options_.maxRedirects) {
        ovu_setCurlError(error, CURLE_TOO_MANY_REDIRECTS);
        OVLog::log(OVLogLevelError, "Failed to dowload from URL '%@'", url);
        return std::nullopt;
      }
      char* responseURL = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &responseURL);
      OVLog::log(OVLogLevelInfo, "Redirecting to '%@' with response URL '%@'", location,
                 responseURL);
      current = location;
      continue;
    }
    if (status != 200) {
      ovu_setError(error, kOVDeviceManagementErrorDomain, kOVDownloadErrorHTTPStatus, "");
      return std::nullopt;
    }
    break;
  }

  OVLog::log(OVLogLevelDebug, "downloadTaskWithURL completed with status code: %@ for URL '%@'",
             200, url);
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
