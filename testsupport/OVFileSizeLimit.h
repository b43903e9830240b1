#pragma once

#include <signal.h>
#include <sys/resource.h>

// While it lives, no file of the process may grow past `bytes`: a write past it fails (EFBIG)
// instead of raising SIGXFSZ, as a full disk makes it fail.
class OVFileSizeLimit {
 public:
  explicit OVFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previousSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  OVFileSizeLimit(const OVFileSizeLimit&) = delete;
  OVFileSizeLimit& operator=(const OVFileSizeLimit&) = delete;
  ~OVFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previousSignal_);
  }

 private:
  rlimit previous_{};
  sighandler_t previousSignal_ = SIG_DFL;
};
