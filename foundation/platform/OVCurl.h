#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

#include "foundation/base/OVError.h"

// The libcurl pieces every HTTPS client of the foundation needs.

struct OVCurlEasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using OVCurlEasy = std::unique_ptr<CURL, OVCurlEasyFree>;

// A new easy handle; libcurl's process-wide set-up runs once before the first.
OVCurlEasy ovu_newCurlEasy();

// The connection, DNS and TLS session caches of one client, shared by its easy handles so that
// connections are reused between transfers, also transfers on different threads.
class OVCurlShare {
 public:
  OVCurlShare();
  OVCurlShare(const OVCurlShare&) = delete;
  OVCurlShare& operator=(const OVCurlShare&) = delete;
  ~OVCurlShare();

  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Fills *error with a transport error: libcurl's code and its description of the failure.
void ovu_setCurlError(OVError* error, CURLcode code, const char* detail = nullptr);
