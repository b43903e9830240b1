// The property the property-list fuzzer checks, shared with the test that replays its corpus
// and the inputs that once broke it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Feeds `bytes` to the property-list reader and the keyed-archive reader. Refusing the bytes is
// fine. Bytes in the plain XML form must read as libplist alone reads them. A value the reader
// accepts must keep within the bounds (nesting and number of values), its XML form must read
// again, and when it can be written as a binary property list, that must read again to the same
// XML form. Answers what went wrong, or the empty string; *accepted, when
// given, says whether the reader accepted the bytes (every seed of the corpus is accepted).
std::string checkPropertyListReader(std::span<const uint8_t> bytes, bool* accepted = nullptr);
