#include "protocol/runtime/SpareBytes.h"

#include <new>
#include <utility>

namespace ovpb {

namespace {

// A few certificates' worth: a message seldom carries more than two long values, and the
// messages of the last two parses are what a thread frees before its next.
constexpr size_t kSpareSlots = 8;
constexpr size_t kLongestSpareBlock = 64 * 1024;
constexpr size_t kMostSpareBytes = 64 * 1024;

// Plain data, so a message freed late in the thread's end (by another thread-local object) may
// still look at it. Each slot is a list made once and kept until the thread ends, whose block is
// a spare one, or none.
struct SpareBytesSlots {
  Bytes* slot[kSpareSlots];
  size_t keptBytes;
  bool releaseRegistered;
  bool threadEnding;
};
thread_local constinit SpareBytesSlots spare{{}, 0, false, false};

struct SpareBytesThreadEnd {
  ~SpareBytesThreadEnd() {
    for (Bytes*& slot : spare.slot) {
      delete slot;
      slot = nullptr;
    }
    spare.keptBytes = 0;
    spare.threadEnding = true;
  }
};
thread_local SpareBytesThreadEnd spareRelease;

}  // namespace

void keepSpareBytesBlock(Bytes& value) noexcept {
  const size_t room = value.capacity();
  if (spare.threadEnding || room > kLongestSpareBlock || spare.keptBytes + room > kMostSpareBytes) {
    return;
  }
  if (!spare.releaseRegistered) {
    // Touching the release makes it run at the thread's end.
    static_cast<void>(&spareRelease);
    spare.releaseRegistered = true;
  }
  for (Bytes*& slot : spare.slot) {
    if (slot == nullptr) {
      slot = new (std::nothrow) Bytes();
      if (slot == nullptr) return;
    }
    if (slot->capacity() == 0) {
      value.clear();
      slot->swap(value);
      spare.keptBytes += room;
      return;
    }
  }
}

void assignFromSpareBytes(Bytes& value, std::span<const uint8_t> bytes) {
  Bytes* best = nullptr;
  for (Bytes* slot : spare.slot) {
    if (slot != nullptr && slot->capacity() >= bytes.size() &&
        (best == nullptr || slot->capacity() < best->capacity())) {
      best = slot;
    }
  }
  if (best != nullptr && value.capacity() < bytes.size()) {
    spare.keptBytes -= best->capacity();
    value.swap(*best);
    // The block `value` had, if any, is too short to keep: it is freed and the slot left free.
    Bytes().swap(*best);
  }
  value.assign(bytes.begin(), bytes.end());
}

}  // namespace ovpb
