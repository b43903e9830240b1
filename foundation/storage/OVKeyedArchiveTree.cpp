#include "foundation/storage/OVKeyedArchiveTree.h"

#include <memory>
#include <string>

#include "foundation/storage/OVPlistTextCheck.h"

namespace {

std::nullopt_t refuse(OVError* error, const std::string& why) {
  ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
               "The keyed archive is damaged: " + why);
  return std::nullopt;
}

bool isText(plist_t node, std::string_view expected) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return false;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text != nullptr && std::string_view(text, length) == expected;
}

}  // namespace

std::optional<uint64_t> ovu_keyedArchiveReference(plist_t node) {
  if (node == nullptr) return std::nullopt;
  uint64_t value = 0;
  if (plist_get_node_type(node) == PLIST_UID) {
    plist_get_uid_val(node, &value);
    return value;
  }
  if (plist_get_node_type(node) == PLIST_DICT && plist_dict_get_size(node) == 1) {
    plist_t number = plist_dict_get_item(node, "CF$UID");
    if (number != nullptr && plist_get_node_type(number) == PLIST_UINT) {
      plist_get_uint_val(number, &value);
      return value;
    }
  }
  return std::nullopt;
}

OVPlistNodePtr ovu_parseKeyedArchive(std::string_view bytes, const OVPropertyListBounds& bounds,
                                     OVError* error) {
  OVError boundsError;
  if (!ovu_propertyListIsWithinBounds(bytes, bounds, &boundsError)) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
                 "The keyed archive is refused: " + boundsError.description,
                 std::make_shared<OVError>(boundsError));
    return nullptr;
  }
  if (ovu_propertyListMayHoldNulText(bytes)) {
    refuse(error, "not a readable property list");
    return nullptr;
  }
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  if (raw == nullptr) refuse(error, "not a property list");
  return OVPlistNodePtr(raw);
}

std::optional<OVKeyedArchiveTree> ovu_readKeyedArchiveTree(std::string_view bytes,
                                                           const OVPropertyListBounds& bounds,
                                                           OVError* error) {
  OVKeyedArchiveTree tree{ovu_parseKeyedArchive(bytes, bounds, error)};
  plist_t archive = tree.archive.get();
  if (archive == nullptr) return std::nullopt;
  if (plist_get_node_type(archive) != PLIST_DICT ||
      !isText(plist_dict_get_item(archive, "$archiver"), kOVKeyedArchiverName)) {
    return refuse(error, "not a keyed archive");
  }
  plist_t version = plist_dict_get_item(archive, "$version");
  uint64_t versionNumber = 0;
  if (version != nullptr && plist_get_node_type(version) == PLIST_UINT) {
    plist_get_uint_val(version, &versionNumber);
  }
  if (versionNumber != kOVKeyedArchiveVersion) return refuse(error, "unknown archive version");
  tree.objects = plist_dict_get_item(archive, "$objects");
  if (tree.objects == nullptr || plist_get_node_type(tree.objects) != PLIST_ARRAY ||
      plist_array_get_size(tree.objects) == 0) {
    return refuse(error, "no objects");
  }
  if (!isText(plist_array_get_item(tree.objects, 0), kOVKeyedArchiveNullObject)) {
    return refuse(error, "the objects do not begin with $null");
  }
  plist_t top = plist_dict_get_item(archive, "$top");
  tree.rootReference = top != nullptr && plist_get_node_type(top) == PLIST_DICT
                           ? plist_dict_get_item(top, "root")
                           : nullptr;
  if (tree.rootReference == nullptr) return refuse(error, "no root object");
  return tree;
}

bool OVKeyedArchiveReadExtent::value() {
  if (values_ >= bounds_.objects) return pass(ovu_tooManyValuesBound(bounds_));
  ++values_;
  return true;
}

bool OVKeyedArchiveReadExtent::text(uint64_t bytes) {
  if (bytes > bounds_.expandedBytes - textBytes_) {
    return pass("The property list holds more than " + std::to_string(bounds_.expandedBytes) +
                " bytes of texts and data");
  }
  textBytes_ += bytes;
  return true;
}

bool OVKeyedArchiveReadExtent::pass(std::string bound) {
  if (passed_.empty()) passed_ = std::move(bound);
  return false;
}

std::string ovu_tooManyValuesBound(const OVPropertyListBounds& bounds) {
  return "The property list holds more than " + std::to_string(bounds.objects) + " values";
}

void ovu_refuseKeyedArchiveForBound(OVError* error, const std::string& bound) {
  OVError cause;
  ovu_setError(&cause, kOVPropertyListErrorDomain, kOVPropertyListErrorTooLarge, bound);
  ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
               "The keyed archive is refused: " + bound, std::make_shared<OVError>(cause));
}
