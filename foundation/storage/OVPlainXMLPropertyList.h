#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVPlistValue.h"

// Reads an XML property list of the plain form the client writes, without libplist.
//
// Beaconer reads its settings, its Info.plist, its registration record, its check-in policy and
// its job file at every launch, each a few hundred bytes, and libplist's general XML parser
// (tree, conversion and freeing) cost more than the rest of a launch with nothing due did with
// them. The plain form is: an optional XML declaration (version 1.0, UTF-8) and document type
// without an internal subset, one <plist> (bare or with version="1.0") holding one value, and
// values that are <dict> (<key>s each followed by its value), <array>, <string> and <key> texts
// with no markup inside but the entities &amp; &lt; &gt; &quot; &apos;, <integer> in plain
// decimal within 64 signed bits, <real> in plain decimal within a double's range, <date> as
// YYYY-MM-DDTHH:MM:SSZ of a real second within libplist's range, <true/>, <false/>, and the
// empty forms <dict/> and <array/>, with spaces, tabs and line feeds between elements.
//
// Nothing for anything else (comments, character data sections, character references, data,
// carriage returns, a duplicate key, more than 64 KiB, ...) and for whatever the checks made
// before libplist parses would refuse (a NUL, nesting past kOVMaxPropertyListDepth): the caller
// then reads the bytes as before. For every document this reads, the value is the one libplist's
// reading gives.
std::optional<OVPlistValue> ovu_readPlainXMLPropertyList(std::string_view bytes);

// Writes `value` in the XML form libplist writes, byte for byte, without libplist, when it holds
// only dictionaries, arrays, texts, integers, booleans and finite reals; nothing otherwise (data,
// dates, infinities), which the caller then has libplist write. A launch with nothing due saves
// its check-in policy, and libplist's tree, writer and freeing cost more than the rest of the
// save. The texts are taken as the caller checked them.
std::optional<std::string> ovu_writePlainXMLPropertyList(const OVPlistValue& value);

// ovu_writePlainXMLPropertyList() of a dictionary whose one entry, `key`, holds the array of
// `count` texts, `text(i)` giving the `i`th, without the texts being held together: a record of
// thousands of entries would otherwise be held three times over (its texts, the value made of
// them and its XML). `key` and the texts are taken as the caller checked them.
std::string ovu_writePlainXMLTextList(std::string_view key, size_t count,
                                      const std::function<std::string(size_t)>& text);
