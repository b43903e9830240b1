#pragma once

#include <string>
#include <string_view>

// Text from outside the program (server answers, files, other programs' output) made safe for
// one log or console line: control characters cannot start a new line, move the cursor or
// reach a terminal as escape sequences.

enum class OVLineBreaks { Escape, Keep };

// `text` with every control character written as a visible escape: "\n", "\r", "\t", or
// "\x1b"-style for the other C0 characters and DEL, "\u0085"-style for the C1 characters of
// UTF-8 text. With OVLineBreaks::Keep, line feeds and tabs stay as they are. Other bytes,
// invalid UTF-8 included, are kept.
std::string ovu_escapeControlCharacters(std::string_view text,
                                        OVLineBreaks lineBreaks = OVLineBreaks::Escape);
// False when ovu_escapeControlCharacters() writes `text` as it is, so that a caller holding a long
// text keeps it instead of a copy; true when it may not (a 0xc2 byte it keeps counts as one).
bool ovu_needsEscapes(std::string_view text, OVLineBreaks lineBreaks = OVLineBreaks::Escape);
