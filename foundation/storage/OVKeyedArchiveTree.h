#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVPlistNode.h"

// The frame of a keyed archive, shared by the readers and writers of this folder: the general
// object graph (OVKeyedArchive) and the records written without one (OVArchivedRecords).

inline constexpr const char* kOVKeyedArchiverName = "NSKeyedArchiver";
inline constexpr uint64_t kOVKeyedArchiveVersion = 100000;
// The first object of every archive, which reference 0 names.
inline constexpr const char* kOVKeyedArchiveNullObject = "$null";

// The tree of `bytes` once they pass the bounds walk within `bounds` and hold no text with NUL;
// null, with *error filled (the property-list domain, a bad archive; a bound passed beneath it),
// when they do not or are no property list.
OVPlistNodePtr ovu_parseKeyedArchive(std::string_view bytes, const OVPropertyListBounds& bounds,
                                     OVError* error);

// What a reader has made of an archive so far, counted as the bounds count a property list's
// values and text bytes, but through the archive's UIDs too: a text that many objects name is
// handed out, checked and copied at every use, so every use counts. The bounds walk cannot see
// this, since a UID is a leaf of the property list.
class OVKeyedArchiveReadExtent {
 public:
  explicit OVKeyedArchiveReadExtent(const OVPropertyListBounds& bounds) : bounds_(bounds) {}

  // One more value looked at; false once they are more than the bound.
  bool value();
  // `bytes` more of text handed out; false, before they are, when they would pass the bound.
  bool text(uint64_t bytes);
  // The bound passed, as the bounds walk words it; empty while none is.
  const std::string& passed() const { return passed_; }

 private:
  bool pass(std::string bound);

  const OVPropertyListBounds& bounds_;
  uint64_t values_ = 0;
  uint64_t textBytes_ = 0;
  std::string passed_;
};

// How the bounds walk words a property list of more values than `bounds` allow.
std::string ovu_tooManyValuesBound(const OVPropertyListBounds& bounds);

// Fills *error for an archive refused for `bound`: a bad archive, with the bound passed
// (kOVPropertyListErrorTooLarge) beneath it.
void ovu_refuseKeyedArchiveForBound(OVError* error, const std::string& bound);
