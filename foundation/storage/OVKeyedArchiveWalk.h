#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/storage/OVArchiveNodeKind.h"
#include "foundation/storage/OVArchivedRecordsNames.h"
#include "foundation/storage/OVKeyedArchiveTree.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVPlistTextCheck.h"

// What a walk of a keyed archive counts against the bounds besides every object a UID names and
// every text it hands out.
enum class OVArchiveWalkCount : uint8_t {
  // Every entry and item looked at and every name compared too: a reader that reads a shared
  // object again at each use, over bytes no bounds walk has seen (the records,
  // OVArchivedRecords.h).
  EveryLook,
  // Nothing more: a reader that decodes each object once, over a tree that passed the bounds walk
  // (the object graph, OVKeyedArchive.h). What it looks at is then bounded by the bytes.
  FollowedAndHandedOut,
};

// The one walk of a keyed archive's form over the objects of either form (Nodes: the binary bytes
// read in place, OVBinaryArchiveNodes.h, or libplist's tree, OVTreeArchiveNodes.h): its frame,
// its references, its objects by UID, dictionary entries by name and texts, each refused with one
// wording and counted against the bounds (OVKeyedArchiveReadExtent) in one place, so that objects
// shared many times can make a read neither long nor large. The readers decide what the objects
// mean. The first refusal stands; every call after it gives nothing.
template <class Nodes, OVArchiveWalkCount kCount>
class OVKeyedArchiveWalk {
 public:
  using Node = typename Nodes::Node;

  OVKeyedArchiveWalk(Nodes& nodes, const OVPropertyListBounds& bounds)
      : nodes_(nodes), bounds_(bounds), extent_(bounds) {}

  // The root reference of an archive whose frame holds: the archiver's name and version, objects
  // that begin with "$null", a root. Nothing, refused, otherwise.
  std::optional<Node> open() {
    // Every object counts as a value, used or not, as the bounds walk counts them.
    if (nodes_.tableObjects() > bounds_.objects) {
      refusedForBound(ovu_tooManyValuesBound(bounds_));
      return std::nullopt;
    }
    std::optional<Node> archive = nodes_.top();
    if (!archive) return refuse(nodes_.failure());
    if (archive->kind != OVArchiveNodeKind::Dictionary) return refuse("not a keyed archive");
    std::optional<Node> archiver = entry(*archive, "$archiver");
    if (!archiver || !isName(*archiver, kOVKeyedArchiverName)) return refuse("not a keyed archive");
    std::optional<Node> version = entry(*archive, "$version");
    if (!version || integer(*version) != kOVKeyedArchiveVersion) {
      return refuse("unknown archive version");
    }
    std::optional<Node> objects = entry(*archive, "$objects");
    if (!objects || objects->kind != OVArchiveNodeKind::Array || objects->length == 0) {
      return refuse("no objects");
    }
    objects_ = *objects;
    std::optional<Node> null = item(objects_, 0);
    if (!null || !isName(*null, kOVKeyedArchiveNullObject)) {
      return refuse("the objects do not begin with $null");
    }
    std::optional<Node> topEntries = entry(*archive, "$top");
    std::optional<Node> rootReference;
    if (topEntries && topEntries->kind == OVArchiveNodeKind::Dictionary) {
      rootReference = entry(*topEntries, "root");
    }
    if (!rootReference) return refuse("no root object");
    return rootReference;
  }

  // The objects of the archive ("$objects", "$null" the first), once open.
  uint64_t objectCount() const { return objects_.length; }

  // Object `uid`, counted as one value looked at.
  std::optional<Node> at(uint64_t uid) {
    if (!countValue()) return std::nullopt;
    if (uid >= objects_.length) {
      return refuse("UID " + std::to_string(uid) + " lies past the " +
                    std::to_string(objects_.length) + " objects");
    }
    return object(uid);
  }
  // Object `uid` (below objectCount()), not counted: for a reader that counts its use itself.
  std::optional<Node> object(uint64_t uid) {
    std::optional<Node> found = nodes_.member(objects_, uid);
    if (!found) fail(nodes_.failure());
    return found;
  }

  // The object number a reference names: a UID, or the {"CF$UID": n} dictionary that stands for
  // one in the XML form. Nothing for any other node (or on a refusal: failed() says so).
  std::optional<uint64_t> uidOf(const Node& reference) {
    if (reference.kind == OVArchiveNodeKind::UID) return nodes_.number(reference);
    if (reference.kind == OVArchiveNodeKind::Dictionary && reference.length == 1) {
      std::optional<Node> number = entry(reference, "CF$UID");
      if (number) return integer(*number);
    }
    return std::nullopt;
  }

  std::optional<Node> item(const Node& array, uint64_t i) { return slot(array, i); }
  std::optional<Node> entryValue(const Node& dictionary, uint64_t e) {
    return slot(dictionary, dictionary.length + e);
  }
  // The name of entry `e`, as it is compared (checked and counted when every look counts).
  std::optional<std::string_view> entryName(const Node& dictionary, uint64_t e) {
    std::optional<Node> key = slot(dictionary, e);
    if (!key) return std::nullopt;
    if (key->kind != OVArchiveNodeKind::Text) {
      return refuse("a dictionary has a key that is not text");
    }
    return name(*key);
  }
  // The value of the first entry named `name`; nothing when there is none, or on a refusal
  // (failed() then says so).
  std::optional<Node> entry(const Node& dictionary, std::string_view wanted) {
    for (uint64_t e = 0; e < dictionary.length; ++e) {
      std::optional<std::string_view> key = entryName(dictionary, e);
      if (!key) return std::nullopt;
      if (*key == wanted) return entryValue(dictionary, e);
    }
    return std::nullopt;
  }

  std::optional<uint64_t> integer(const Node& number) const {
    if (number.kind != OVArchiveNodeKind::Integer) return std::nullopt;
    return nodes_.number(number);
  }

  // A UTF-8 text of the client's texts (ovu_isPropertyListText). Each use counts against the
  // bounds, since whoever is handed it may copy it.
  std::optional<std::string_view> text(const Node& node) {
    if (!countText(nodes_.textBytes(node))) return std::nullopt;
    const std::string_view value = nodes_.text(node);
    if (!ovu_isPropertyListText(value)) return refuse("a text is not UTF-8");
    return value;
  }
  // A text as the form holds it, neither checked nor counted: for a reader that does both itself.
  std::string_view rawText(const Node& node) { return nodes_.text(node); }
  uint64_t textBytes(const Node& node) const { return nodes_.textBytes(node); }

  // One more value, or `bytes` more of text, counted against the bounds; false, refused, past them.
  bool countValue() { return extent_.value() || refusedForBound(extent_.passed()); }
  bool countText(uint64_t bytes) {
    return extent_.text(bytes) || refusedForBound(extent_.passed());
  }

  // Refuses the archive as damaged for `why`, unless it is refused already; false.
  bool fail(const std::string& why) {
    if (!failed_) {
      failed_ = true;
      ovu_refuseDamagedArchive(&error_, why);
    }
    return false;
  }
  std::nullopt_t refuse(const std::string& why) {
    fail(why);
    return std::nullopt;
  }
  bool failed() const { return failed_; }
  const OVError& error() const { return error_; }

 private:
  // A member of a container, counted as one value looked at when every look counts.
  std::optional<Node> slot(const Node& container, uint64_t i) {
    if constexpr (kCount == OVArchiveWalkCount::EveryLook) {
      if (!countValue()) return std::nullopt;
    }
    std::optional<Node> member = nodes_.member(container, i);
    if (!member) fail(nodes_.failure());
    return member;
  }

  std::optional<std::string_view> name(const Node& key) {
    if constexpr (kCount == OVArchiveWalkCount::EveryLook) {
      return text(key);
    } else {
      return nodes_.text(key);
    }
  }

  bool isName(const Node& candidate, std::string_view expected) {
    if (candidate.kind != OVArchiveNodeKind::Text) return false;
    std::optional<std::string_view> value = name(candidate);
    return value && *value == expected;
  }

  bool refusedForBound(const std::string& bound) {
    if (failed_) return false;
    failed_ = true;
    ovu_refuseKeyedArchiveForBound(&error_, bound);
    return false;
  }

  Nodes& nodes_;
  const OVPropertyListBounds& bounds_;
  OVKeyedArchiveReadExtent extent_;
  Node objects_;
  bool failed_ = false;
  OVError error_;
};
