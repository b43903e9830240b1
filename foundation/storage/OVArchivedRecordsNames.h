#pragma once

#include <string>

#include "foundation/base/OVError.h"
#include "foundation/storage/OVKeyedArchive.h"

// What the writers and readers of keyed archives (OVKeyedArchive.h, OVArchivedRecords.h) share
// of the archive's form: the names of its objects and the refusal of a damaged one.

inline constexpr const char* kOVArchiveClassKey = "$class";
inline constexpr const char* kOVArchiveDictionaryKeysKey = "NS.keys";
inline constexpr const char* kOVArchiveDictionaryObjectsKey = "NS.objects";
inline const OVArchivedClass kOVArchiveDictionaryClass{
    "NSMutableDictionary", {"NSMutableDictionary", "NSDictionary", "NSObject"}};

// False, with *error filled (kOVPropertyListErrorBadArchive): "The keyed archive is damaged: "
// and `why`.
bool ovu_refuseDamagedArchive(OVError* error, const std::string& why);
