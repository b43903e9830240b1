#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/base/OVError.h"

// Bounds on the property lists the client reads, checked on the bytes before libplist parses
// them. libplist builds every value it reads in memory and frees and converts it by recursion,
// and it reads a binary property list's shared objects again at every reference: a file of a
// few hundred bytes can stand for billions of values, and a deeply nested one overflows the
// stack. The client's own files are a few KiB and nest a few levels, so the bounds are far from
// anything it writes.

// Largest property-list file or buffer the client reads.
inline constexpr size_t kOVMaxPropertyListFileSize = 16 * 1024 * 1024;

// Deepest nesting of values: a value at the top is at depth 1, the items of an array at the top
// at depth 2, and so on.
inline constexpr size_t kOVMaxPropertyListDepth = 512;

// Most values (dictionary keys included) a property list may stand for, every use of a shared
// object of a binary property list counted on its own.
inline constexpr uint64_t kOVMaxPropertyListObjects = 1'000'000;

// Most bytes of texts and data a property list may stand for, counted the same way.
inline constexpr uint64_t kOVMaxPropertyListExpandedBytes = kOVMaxPropertyListFileSize;

// The bounds a read applies; the general ones are those above. A file that only grows with what
// the server asks of the client (the package registry) reads with wider ones, so that it is
// never refused for its size, while its writer keeps it within the general ones.
struct OVPropertyListBounds {
  size_t fileSize = kOVMaxPropertyListFileSize;
  uint64_t objects = kOVMaxPropertyListObjects;
  uint64_t expandedBytes = kOVMaxPropertyListExpandedBytes;
};

// What a property list stands for, counted as the bounds count it: its size, its values (every
// use of a shared object on its own) and the bytes of its texts and data (likewise).
struct OVPropertyListExtent {
  size_t fileSize = 0;
  uint64_t values = 0;
  uint64_t expandedBytes = 0;
};

// True when a property list of `extent` stays within `bounds`; otherwise false, with the error
// ovu_propertyListIsWithinBounds gives for the bound passed. For a writer that knows what it
// wrote, in place of walking the bytes again.
[[nodiscard]] bool ovu_propertyListExtentIsWithinBounds(const OVPropertyListExtent& extent,
                                                        const OVPropertyListBounds& bounds,
                                                        OVError* error = nullptr);

// True when `bytes` stay within the bounds above. A binary property list ("bplist00") must also
// have a sound structure: a trailer and offset table within the bytes, objects the format
// defines, and references to existing objects that never lead back to an object that holds
// them. An XML one must have its comments, processing instructions, declarations and tags
// closed, and no closing tag without its opening one. Otherwise false, with an error of
// kOVPropertyListErrorDomain: kOVPropertyListErrorTooLarge for a bound passed,
// kOVPropertyListErrorUnreadable for damage; the description says which.
[[nodiscard]] bool ovu_propertyListIsWithinBounds(std::string_view bytes, OVError* error = nullptr);
// The same, with `bounds` in place of the general size bounds (the depth stays bounded as above).
[[nodiscard]] bool ovu_propertyListIsWithinBounds(std::string_view bytes,
                                                  const OVPropertyListBounds& bounds,
                                                  OVError* error = nullptr);
