#pragma once

#include <cstdint>

// The kinds of objects a keyed archive's reader tells apart, whichever form it reads them from
// (OVBinaryArchiveNodes.h straight from the bytes, OVTreeArchiveNodes.h from libplist's tree).
// A node source gives, for each object: its kind and length (items, entries, or the units of a
// text), the members of a container by slot (an array's items; a dictionary's keys, then its
// values), the number an integer or a UID holds, a text and the bytes the bounds count of it.
// It counts nothing: the walk over it (OVKeyedArchiveWalk.h) counts what it looks at.
enum class OVArchiveNodeKind : uint8_t { Other, Integer, UID, Text, Array, Dictionary };
