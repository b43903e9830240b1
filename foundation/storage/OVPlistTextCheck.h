#pragma once

#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"

// libplist stops the whole program (a failed assertion) when asked for a string or dictionary
// key that holds a NUL character, and a damaged or hostile file can hold one: a raw NUL in an
// XML property list, or a NUL code unit in a binary one's string object. Readers refuse such
// bytes before libplist parses them.
//
// True when `bytes` may hold such a text: an XML (any non-binary) property list with a NUL byte
// anywhere, a binary one with a string object holding a NUL, or a binary one whose object table
// cannot be walked within its bytes (libplist would refuse it anyway).
bool ovu_propertyListMayHoldNulText(std::string_view bytes);

// True when `text` survives a property-list file unchanged: UTF-8 without NUL, overlong forms,
// surrogates or code points past U+10FFFF. libplist truncates or drops any other text when it
// writes it, so the writers refuse such texts rather than store something else, and the archive
// reader refuses them so that what it reads can be written back as it was.
bool ovu_isPropertyListText(std::string_view text);

// True when every text of `value`, dictionary keys included, is such a text; otherwise false,
// with *error filled (kOVPropertyListErrorUnwritable). The property-list writers check this
// before they write, so that no key or text is stored cut at a NUL or otherwise changed.
bool ovu_propertyListCanHoldTexts(const OVPlistValue& value, OVError* error = nullptr);
