#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Entries of a small record that each carry their own checksum, so that they are found in the
// record's bytes wherever they lie rather than through its property-list structure: a damaged
// byte costs at most the entry it falls in, and an entry that does not check out is never taken.
// An entry is "<start><fields> <checksum>": `start` (a few characters, the first of them no
// character of the fields, ending in a space) names the kind of entry, the fields hold only
// lower-case hexadecimal digits, spaces and commas (texts are written in hexadecimal), and the
// checksum (ovu_checksum, sixteen hexadecimal digits) covers everything before it.

// The entry of `fields`.
std::string ovu_checkedText(std::string_view start, std::string_view fields);

// What the entries of one kind in a record's bytes hold.
struct OVCheckedTexts {
  // The fields of each entry that checks out, in the order they lie.
  std::vector<std::string> fields;
  // Texts that start as an entry does but do not check out.
  size_t damaged = 0;
};

// Every entry that starts with `start` in `bytes`: an entry runs from its start to the first
// character no field holds (the end of its property-list string), or to the next start.
OVCheckedTexts ovu_checkedTextsIn(std::string_view bytes, std::string_view start);
