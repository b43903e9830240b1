/*
 * Builds keyed archives as libplist trees in which many entries point at one large text by UID,
 * and serialises each tree as binary and as XML. One helper lays out the object table and the
 * frame around it, another turns the tree into bytes, and the public function chooses the sizes.
 * The text is stored once however many entries name it, so a file stays small next to what it
 * stands for: 3,000 uses of 1 MiB come to nearly 3 GiB.
 */
#include "testsupport/OVSharedTextArchives.h"

#include <plist/plist.h>

#include <cstdlib>
#include <string>

#include "foundation/storage/OVKeyedArchiveTree.h"

namespace {

std::string bytesOf(plist_t archive, bool xml) {
  char* raw = nullptr;
  uint32_t length = 0;
  if (xml) {
    plist_to_xml(archive, &raw, &length);
  } else {
    plist_to_bin(archive, &raw, &length);
  }
  // libplist allocates the buffer and leaves it to the caller to free. A null buffer gives an
  // empty string, and freeing null does nothing.
  std::string bytes = raw ? std::string(raw, length) : std::string();
  std::free(raw);
  return bytes;
}

plist_t classDescription(const OVArchivedClass& objectClass) {
  plist_t description = plist_new_dict();
  plist_dict_set_item(description, "$classname", plist_new_string(objectClass.name.c_str()));
  plist_t names = plist_new_array();
  for (const std::string& name : objectClass.hierarchy) {
    plist_array_append_item(names, plist_new_string(name.c_str()));
  }
  plist_dict_set_item(description, "$classes", names);
  return description;
}

// The archive of `keys` records. Its objects: "$null", the root dictionary, the shared text, the
// record class, the dictionary class, then, unless every record is one, each record's key and
// the record, whose last field names the shared text.
OVSharedTextArchive archive(const std::string& why, const OVArchivedRecordsForm& form, size_t keys,
                            const std::string& shared, bool oneRecord) {
  // A UID is an index into `objects`, where "$null" takes index 0, so these numbers must match the
  // order of the appends below.
  constexpr uint64_t kRoot = 1, kShared = 2, kRecordClass = 3, kDictionaryClass = 4;
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string(kOVKeyedArchiveNullObject));
  plist_t root = plist_new_dict();
  // Appended while empty to hold index 1, and filled in at the end, once the indexes of keys and
  // records are known. The array keeps this very node, not a copy, so the later changes reach it.
  plist_array_append_item(objects, root);
  plist_array_append_item(objects, plist_new_string(shared.c_str()));
  plist_array_append_item(objects, classDescription(form.recordClass));
  plist_array_append_item(
      objects, classDescription(
                   {"NSMutableDictionary", {"NSMutableDictionary", "NSDictionary", "NSObject"}}));
  auto record = [&] {
    plist_t fields = plist_new_dict();
    // Needs at least one field in `form` when the records are separate. A single shared record has
    // no such field, because there the large text serves as the key.
    if (!oneRecord) plist_dict_set_item(fields, form.fields.back().c_str(), plist_new_uid(kShared));
    plist_dict_set_item(fields, "$class", plist_new_uid(kRecordClass));
    plist_array_append_item(objects, fields);
    return plist_array_get_size(objects) - 1;
  };
  const uint64_t onlyRecord = oneRecord ? record() : 0;
  plist_t keyUIDs = plist_new_array();
  plist_t recordUIDs = plist_new_array();
  for (size_t i = 0; i < keys; ++i) {
    uint64_t key = kShared;
    // Separate records each follow their key: entry 0 has key 5 and record 6, entry 1 has 7 and 8.
    // With one record, every entry pairs key 2, the shared text, with record 5.
    if (!oneRecord) {
      plist_array_append_item(objects,
                              plist_new_string(("com.shared." + std::to_string(i)).c_str()));
      key = plist_array_get_size(objects) - 1;
    }
    plist_array_append_item(keyUIDs, plist_new_uid(key));
    plist_array_append_item(recordUIDs, plist_new_uid(oneRecord ? onlyRecord : record()));
  }
  plist_dict_set_item(root, "NS.keys", keyUIDs);
  plist_dict_set_item(root, "NS.objects", recordUIDs);
  plist_dict_set_item(root, "$class", plist_new_uid(kDictionaryClass));

  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(kRoot));
  plist_t frame = plist_new_dict();
  plist_dict_set_item(frame, "$archiver", plist_new_string(kOVKeyedArchiverName));
  plist_dict_set_item(frame, "$version", plist_new_uint(kOVKeyedArchiveVersion));
  plist_dict_set_item(frame, "$top", top);
  plist_dict_set_item(frame, "$objects", objects);
  OVSharedTextArchive made{why, bytesOf(frame, false), bytesOf(frame, true)};
  // Every node hangs below `frame` by now, so this one call frees the whole tree; both forms must
  // be written before it.
  plist_free(frame);
  return made;
}

}  // namespace

std::vector<OVSharedTextArchive> ovTestSharedTextArchives(const OVArchivedRecordsForm& form) {
  // Ends at exactly 1,048,576 bytes: 524,288 characters of two bytes each.
  std::string utf16;
  while (utf16.size() < 1024 * 1024) utf16 += "\xC3\xBC";  // "ü": two bytes of UTF-16 too
  OVSharedTextArchive sharedKey = archive("100,000 entries have one 4 MiB key", form, 100000,
                                          std::string(4 * 1024 * 1024, 'k'), true);
  // The XML form of so many entries would be larger than the binary bound, and libplist takes
  // long to parse it whatever it means; 1,000 still stand for 4 GiB.
  sharedKey.xml = archive(sharedKey.why, form, 1000, std::string(4 * 1024 * 1024, 'k'), true).xml;
  return {archive("3,000 records name one 1 MiB text", form, 3000, std::string(1024 * 1024, 'n'),
                  false),
          archive("3,000 records name one 1 MiB UTF-16 text", form, 3000, utf16, false),
          std::move(sharedKey)};
}
