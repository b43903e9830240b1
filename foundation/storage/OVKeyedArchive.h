#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/storage/OVPlistBounds.h"

// Keyed archives: object graphs stored as a property list of the form
//   { "$archiver": "NSKeyedArchiver", "$version": 100000, "$top": { "root": UID },
//     "$objects": [ "$null", ... ] }
// where every object lives once in "$objects" and refers to others by UID (its index there).
// The client keeps its package registry in this form. Only what the client stores is carried:
// strings, dictionaries with string keys, and instances of named classes whose fields are
// objects; absent objects are the "$null" reference, UID 0.

class OVArchivedObject;
using OVArchivedObjectPtr = std::shared_ptr<const OVArchivedObject>;

// A class as an archive names it: its name and the names of it and its ancestors, most derived
// first ("$classname" and "$classes").
struct OVArchivedClass {
  std::string name;
  std::vector<std::string> hierarchy;

  bool operator==(const OVArchivedClass& other) const = default;
};

// One object of an archive. Immutable; shared between the archives and graphs that hold it.
class OVArchivedObject {
 public:
  enum class Kind { Null, String, Dictionary, Instance };
  using Member = std::pair<std::string, OVArchivedObjectPtr>;

  static OVArchivedObjectPtr null();
  static OVArchivedObjectPtr string(std::string value);
  // A dictionary with string keys; written as an NSMutableDictionary, entries in this order.
  static OVArchivedObjectPtr dictionary(std::vector<Member> entries);
  // An object of `objectClass` whose fields are named objects, in this order.
  static OVArchivedObjectPtr instance(OVArchivedClass objectClass, std::vector<Member> fields);

  Kind kind() const { return kind_; }
  // The text of a string; null for other kinds.
  const std::string* stringValue() const;
  // The entries of a dictionary or the fields of an instance; empty for other kinds.
  const std::vector<Member>& members() const { return members_; }
  // The class of an instance; empty for other kinds.
  const OVArchivedClass& objectClass() const { return class_; }
  // The member under `key`, or null when there is none.
  const OVArchivedObject* member(std::string_view key) const;

  // Same kind, text, class and members (compared by content, in order).
  bool operator==(const OVArchivedObject& other) const;

 private:
  OVArchivedObject(Kind kind, std::string text, OVArchivedClass objectClass,
                   std::vector<Member> members);

  Kind kind_;
  std::string text_;
  OVArchivedClass class_;
  std::vector<Member> members_;
};

// Deepest nesting of dictionaries and instances that a read accepts; the client's own
// archives nest three levels.
inline constexpr size_t kOVMaxArchiveDepth = 32;

// The binary property-list bytes of an archive whose root object is `root`. Objects are
// numbered in the order met walking from the root, each object before what it holds and its
// class after; equal strings and classes are stored once. Nothing when the library cannot
// write it.
std::optional<std::string> ovu_keyedArchiveData(const OVArchivedObject& root,
                                                OVError* error = nullptr);

// Reads an archive from property-list bytes (binary, or XML with UIDs written as
// {"CF$UID": n}). Refused with kOVPropertyListErrorBadArchive when the frame is not that of a
// keyed archive, a UID is missing, malformed or past the end of "$objects", objects refer to
// each other in a cycle, the nesting is deeper than kOVMaxArchiveDepth, or an object is of a
// kind this reader does not carry. The graph is decoded once per object, so shared objects
// stay shared; every reference followed, and every text and class name at each use, still
// counts against the bounds, since whoever walks the graph meets them at every use (past one,
// refused with the bound, kOVPropertyListErrorTooLarge, beneath).
OVArchivedObjectPtr ovu_unarchiveObject(std::string_view bytes, OVError* error = nullptr);
// The same, with the bytes held to `bounds` rather than to the general property-list bounds.
OVArchivedObjectPtr ovu_unarchiveObject(std::string_view bytes, const OVPropertyListBounds& bounds,
                                        OVError* error = nullptr);
