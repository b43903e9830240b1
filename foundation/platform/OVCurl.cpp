#include "foundation/platform/OVCurl.h"

#include <string>

namespace {

bool curlReady() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialised;
}

}  // namespace

OVCurlEasy ovu_newCurlEasy() {
  if (!curlReady()) return nullptr;
  return OVCurlEasy(curl_easy_init());
}

OVCurlShare::OVCurlShare() {
  if (!curlReady()) return;
  share_ = curl_share_init();
  if (share_ == nullptr) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &OVCurlShare::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &OVCurlShare::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

OVCurlShare::~OVCurlShare() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void OVCurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<OVCurlShare*>(self)->locks_[data].lock();
}

void OVCurlShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<OVCurlShare*>(self)->locks_[data].unlock();
}

void ovu_setCurlError(OVError* error, CURLcode code, const char* detail) {
  std::string description = detail && *detail ? detail : curl_easy_strerror(code);
  ovu_setError(error, kOVTransportErrorDomain, code, std::move(description));
}
