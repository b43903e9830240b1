#include "foundation/platform/OVProtectedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::vector<uint8_t>> refuse(OVError* error, int code, const std::string& why) {
  ovu_setError(error, kOVPOSIXErrorDomain, code, why);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> ovu_readProtectedFile(const std::filesystem::path& file,
                                                          uid_t requiredOwner, size_t maxBytes,
                                                          OVError* error) {
  Descriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (descriptor.fd < 0) {
    ovu_setPOSIXError(error, errno, "Cannot open " + file.string());
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(descriptor.fd, &status) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot inspect " + file.string());
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) return refuse(error, EINVAL, file.string() + " is not a file");
  if (status.st_uid != requiredOwner) {
    return refuse(error, EPERM,
                  file.string() + " is not owned by user " + std::to_string(requiredOwner));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(error, EPERM, file.string() + " is writable by other users");
  }
  std::vector<uint8_t> content;
  uint8_t buffer[4096];
  for (;;) {
    ssize_t got = ::read(descriptor.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ovu_setPOSIXError(error, errno, "Cannot read " + file.string());
      return std::nullopt;
    }
    if (got == 0) break;
    if (content.size() + static_cast<size_t>(got) > maxBytes) {
      return refuse(error, EFBIG, file.string() + " is larger than expected");
    }
    content.insert(content.end(), buffer, buffer + got);
  }
  if (content.empty()) return refuse(error, ENODATA, file.string() + " is empty");
  return content;
}
