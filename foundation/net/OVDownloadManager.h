#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/OVClock.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"

class OVCurlFetcher;

// Downloads files (the packages of install commands) over HTTPS into a folder. Its own
// connections, separate from the management client's: no client certificate, no cache, the
// client's user agent. The server is verified against the settings' CA bundle or the system's
// store; only https is followed, also across redirects; a download fails when no byte arrives
// for the idle time-out or its body grows past the size cap. A failed download leaves no file
// behind. URLs are logged without their query, which may carry a signed token.
//
// The program makes one manager from its settings and hands it to what downloads. The
// operations block the calling thread until their downloads have finished and may be called
// from any thread.
class OVDownloadManager {
 public:
  struct Options {
    // Asked once, by the first download; none sends no user agent.
    std::function<std::string()> userAgent;
    // CA bundle for server certificates; empty means the system's trust store.
    std::filesystem::path caBundle;
    std::chrono::milliseconds idleTimeout{60000};
    uint64_t maxBytes = uint64_t{4} << 30;
    int maxRedirects = 16;
    // Tells the idle time-out; tests pass a manual clock.
    OVClock* clock = &OVClock::system();

    // The CA bundle, idle time-out and size cap of `settings`.
    static Options fromSettings(const OVSettings& settings, std::function<std::string()> userAgent);
  };

  // Called after each download of the list operations: whether a file was stored, the stored
  // file, the source URL and the error (null on success).
  using Completion = std::function<void(bool success, const std::optional<std::filesystem::path>&,
                                        const std::string& sourceURL, const OVError* error)>;
  // Sees the body of the final answer in order, in pieces as it arrives, for callers that hash
  // while downloading. It is called on a thread of the download's own, never two calls at once.
  using BodyObserver = std::function<void(std::string_view bytes)>;

  explicit OVDownloadManager(Options options);
  ~OVDownloadManager();
  OVDownloadManager(const OVDownloadManager&) = delete;
  OVDownloadManager& operator=(const OVDownloadManager&) = delete;

  // Downloads `url` into `folder` (which must exist) under a new name of the manager's choice.
  // Gives the stored file, or nothing with the error: a transport error (kOVTransportErrorDomain;
  // kOVTransportErrorCancelled when `observer` threw or `stop` was requested),
  // kOVDownloadErrorNotHTTP, kOVDownloadErrorHTTPStatus, or the system's error when the file
  // cannot be stored. A stop is heard at the next piece of the body that arrives.
  std::optional<std::filesystem::path> downloadFileAtUrl(const std::string& url,
                                                         const std::filesystem::path& folder,
                                                         OVError* error = nullptr,
                                                         const BodyObserver& observer = {},
                                                         std::stop_token stop = {});

  // Downloads the URLs one after another, calling `completion` after each; the next download
  // starts once the completion has returned.
  void downloadFilesInSeriesAt(const std::vector<std::string>& urls,
                               const std::filesystem::path& folder, const Completion& completion);

  // Downloads the URLs at once on worker threads, calls `completion` from those threads and
  // returns when all are done.
  void downloadFilesAt(const std::vector<std::string>& urls, const std::filesystem::path& folder,
                       const Completion& completion);

  // Removes the partial files that downloads into `folder` left behind: a process killed while
  // downloading cannot remove its own. Only while no download into `folder` runs. Gives how
  // many were removed.
  static size_t removePartialDownloads(const std::filesystem::path& folder);

 private:
  OVCurlFetcher& fetcher();

  Options options_;
  std::once_flag fetcherMade_;
  std::unique_ptr<OVCurlFetcher> fetcher_;
};
