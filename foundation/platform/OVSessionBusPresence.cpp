/*
 * Decides from two environment variables and at most one lstat, without opening a connection.
 */
#include "foundation/platform/OVSessionBusPresence.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

std::optional<int> ovu_sessionBusPlainlyMissing() {
  if (::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return std::nullopt;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return ENOMEDIUM;
  struct stat status {};
  // lstat counts even a dangling link as present, which leaves the answer open.
  if (::lstat((std::string(runtime) + "/bus").c_str(), &status) != 0 && errno == ENOENT) {
    return ENOENT;
  }
  return std::nullopt;
}
