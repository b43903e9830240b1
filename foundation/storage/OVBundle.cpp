#include "foundation/storage/OVBundle.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "foundation/base/OVPathJoin.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

// The information dictionaries read so far, by file. Most things a program does ask for the
// client's bundle identifier, so the file is read once, and again only when it was replaced or
// changed since; while a pin is held, a file read once is not looked at again.
class InfoDictionaryCache {
 public:
  OVPlistDictionary dictionaryOf(const std::filesystem::path& file) {
    if (pins_.load(std::memory_order_acquire) > 0) {
      std::lock_guard lock(mutex_);
      auto cached = entries_.find(file);
      if (cached != entries_.end()) return cached->second.dictionary;
    }
    const std::optional<OVFileStatus> status = ovu_fileStatus(file);
    if (!status || !status->regularFile) return read(file).value_or(OVPlistDictionary());
    std::lock_guard lock(mutex_);
    auto cached = entries_.find(file);
    if (cached != entries_.end() && cached->second.settled &&
        sameFile(cached->second.status, *status)) {
      return cached->second.dictionary;
    }
    std::optional<OVPlistDictionary> dictionary = read(file);
    // A read that failed (no descriptor left, an I/O error) says nothing of the file, which
    // may be sound: the next call reads it again, pinned or not.
    if (!dictionary) {
      entries_.erase(file);
      return {};
    }
    // A file changed within the last moments may change again within the granularity of its
    // time stamp, keeping its status; it is read again until it has been still for a while.
    // A change between the status and the read gives the entry a stale status, so the next
    // call reads the file again.
    const auto sinceChange = std::chrono::system_clock::now().time_since_epoch() -
                             std::chrono::nanoseconds(status->modifiedNanoseconds);
    entries_[file] = Entry{*status, *dictionary, sinceChange > kSettledAfter};
    return std::move(*dictionary);
  }

  void pin() {
    std::lock_guard lock(mutex_);
    if (pins_.fetch_add(1, std::memory_order_acq_rel) == 0) ++stretch_;
  }
  void unpin() {
    std::lock_guard lock(mutex_);
    pins_.fetch_sub(1, std::memory_order_acq_rel);
  }
  uint64_t heldStretch() {
    std::lock_guard lock(mutex_);
    return pins_.load(std::memory_order_acquire) > 0 ? stretch_ : 0;
  }

 private:
  static constexpr std::chrono::seconds kSettledAfter{2};

  struct Entry {
    OVFileStatus status;
    OVPlistDictionary dictionary;
    // Unsettled entries serve only pinned lookups.
    bool settled = false;
  };

  static std::optional<OVPlistDictionary> read(const std::filesystem::path& file) {
    return ovu_readPropertyListDictionary(file);
  }

  static bool sameFile(const OVFileStatus& a, const OVFileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedNanoseconds == b.modifiedNanoseconds;
  }

  std::atomic<int> pins_{0};
  uint64_t stretch_ = 0;
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

InfoDictionaryCache& infoDictionaries() {
  static InfoDictionaryCache* cache = new InfoDictionaryCache();
  return *cache;
}

}  // namespace

OVBundle OVBundle::bundleAtFolder(const std::filesystem::path& folder) {
  OVBundle bundle;
  bundle.folder_ = folder;
  if (folder.empty()) return bundle;
  bundle.infoDictionary_ =
      infoDictionaries().dictionaryOf(ovu_joinPath(folder, {kOVInfoPlistFile.name}));
  return bundle;
}

std::string OVBundle::bundleIdentifier() const {
  const OVPlistValue* value = infoDictionary_.find("CFBundleIdentifier");
  const std::string* identifier = value ? value->string() : nullptr;
  return identifier ? *identifier : std::string();
}

OVBundleInfoPin::OVBundleInfoPin() { infoDictionaries().pin(); }

OVBundleInfoPin::~OVBundleInfoPin() { infoDictionaries().unpin(); }

uint64_t OVBundleInfoPin::heldStretch() { return infoDictionaries().heldStretch(); }
