/*
 * Opens the file once, then takes owner, mode and content from that one descriptor. A file put
 * under the same name afterwards therefore cannot pass on another's checks. Content is read only
 * after owner and mode are accepted.
 */
#include "foundation/platform/OVProtectedFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/platform/OVFileSystem.h"

namespace {

std::optional<std::vector<uint8_t>> refuseRead(OVError* error, int code, const std::string& why) {
  ovu_setError(error, kOVPOSIXErrorDomain, code, why);
  return std::nullopt;
}

// Overwrites the buffer that held the secret before it is released.
struct WipedText {
  std::string text;
  // A plain memset could be dropped by the compiler, since nothing reads the text afterwards.
  ~WipedText() { ::explicit_bzero(text.data(), text.size()); }
};

}  // namespace

std::optional<std::vector<uint8_t>> ovu_readProtectedFile(const std::filesystem::path& file,
                                                          uid_t requiredOwner, size_t maxBytes,
                                                          OVError* error) {
  OVFileDescriptor fd = ovu_openRegularFile(file, error);
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot inspect " + file.string());
    return std::nullopt;
  }
  if (status.st_uid != requiredOwner) {
    return refuseRead(error, EPERM,
                      file.string() + " is not owned by user " + std::to_string(requiredOwner));
  }
  // Mode 0644 passes and 0664 is refused; read permission for others does not matter here.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuseRead(error, EPERM, file.string() + " is writable by other users");
  }
  std::optional<std::string> content =
      ovu_readToEndExpecting(fd.get(), static_cast<size_t>(status.st_size), maxBytes, file, error);
  if (!content) return std::nullopt;
  WipedText read{std::move(*content)};
  if (read.text.empty()) return refuseRead(error, ENODATA, file.string() + " is empty");
  // The returned vector is built before the destructor of `read` wipes the text it copies from.
  return std::vector<uint8_t>(read.text.begin(), read.text.end());
}
