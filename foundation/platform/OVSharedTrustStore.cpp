#include "foundation/platform/OVSharedTrustStore.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What tells one version of the bundle's file from another.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};

  bool operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

struct LoadedBundle {
  FileVersion version;
  X509_STORE* store = nullptr;
};

// Parses the bundle into a new store; null, with OpenSSL's error queue as it was, when it
// cannot.
X509_STORE* storeOf(const std::filesystem::path& caBundle) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  ERR_set_mark();
  if (X509_STORE_load_file(store, caBundle.c_str()) != 1 ||
      X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    ERR_pop_to_mark();
    X509_STORE_free(store);
    return nullptr;
  }
  ERR_pop_to_mark();
  return store;
}

}  // namespace

X509_STORE* ovu_sharedTrustStore(const std::filesystem::path& caBundle) {
  // Followed as OpenSSL follows the name when it reads the file.
  struct stat status {};
  if (::stat(caBundle.c_str(), &status) != 0) return nullptr;
  const FileVersion version{status.st_dev, status.st_ino, status.st_size, status.st_mtim,
                            status.st_ctim};
  // Never destroyed, nor the stores: a handle may connect with one at the process's end.
  static std::mutex& mutex = *new std::mutex;
  // Looked up by the path's own text, not a copy: every transfer's set-up asks.
  static std::map<std::string, LoadedBundle, std::less<>>& loaded =
      *new std::map<std::string, LoadedBundle, std::less<>>;
  std::lock_guard lock(mutex);
  auto found = loaded.find(std::string_view(caBundle.native()));
  if (found != loaded.end() && found->second.version == version) return found->second.store;
  X509_STORE* store = storeOf(caBundle);
  if (store == nullptr) return nullptr;
  if (found == loaded.end()) {
    found = loaded.emplace(caBundle.native(), LoadedBundle{}).first;
  } else {
    // The store read before is kept, not freed: a handle given it may not have connected yet.
    static std::vector<X509_STORE*>& superseded = *new std::vector<X509_STORE*>;
    superseded.push_back(found->second.store);
  }
  found->second = {version, store};
  return store;
}
