/*
 * Holds a reader and a writer for a restricted XML form of property lists against libplist: what
 * the plain reader accepts must give libplist's value, and what the plain writer emits must match
 * libplist's bytes. Where the plain code declines, the general functions must still give
 * libplist's result, down to the error text. One list of ordinary values and one of documents
 * outside the form feed the direct tests, and both also serve as starting points for random
 * mutations, so an entry added to either reaches several tests.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/storage/OVPlainXMLPropertyList.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVPlistNode.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

// The line breaks around the body make the reader skip white space between the plist tags and the
// value. The body is appended as a std::string, so a NUL inside it is kept.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// What the client writes: its records, policy, job files and settings, as its writer writes
// them.
std::vector<OVPlistValue> writtenValues() {
  // Seconds count from 1970 and may be negative: -1000000000 falls in 1938. Whole seconds are used
  // because the XML dates here carry no fraction, and the reading test expects the very same value
  // back.
  const auto at = [](double seconds) {
    return OVPlistDate(std::chrono::duration<double>(seconds));
  };
  // Each value must survive writing and reading unchanged. The integers stop at -INT64_MAX;
  // INT64_MIN is tried with the writer alone, further down.
  return {
      OVPlistDictionary{{"checkinHash", "configured"},
                        {"syncInterval", 15},
                        {"scriptMaxRunTime", -1},
                        {"lastScheduledCheckinAt", 1797444641.8102875},
                        {"lastCheckinAt", -0.1},
                        {"lastSavedAt", at(1797000000)},
                        {"since1970", at(0)},
                        {"before", at(-1000000000)}},
      OVPlistDictionary{{"Label", "com.orvane.mac.beaconer"},
                        {"ProgramArguments", OVPlistArray{"/usr/lib/tidewell/Beaconer"}},
                        {"QueueDirectories", OVPlistArray{"/a", "/b c"}},
                        {"StartInterval", 900},
                        {"RunAtLoad", false},
                        {"KeepAlive", OVPlistDictionary{}},
                        {"Empty", OVPlistArray{}}},
      OVPlistDictionary{{"checkinURL", "https://example.test/checkin?a=1&b=<2>"},
                        {"quotes", "\"it's\"\ttabbed\nand broken"},
                        {"", "empty key"},
                        {"empty", ""},
                        {"ünïcode ключ", "텍스트"},
                        {"extremes", OVPlistArray{INT64_MAX, -INT64_MAX, 0}},
                        {"nested", OVPlistArray{OVPlistArray{OVPlistDictionary{{"deep", true}}}}}},
      OVPlistArray{"a top-level array"},
      OVPlistValue("a top-level string"),
  };
}

// `depth` arrays, each in the one before, the innermost holding a string.
std::string nested(size_t depth) {
  // Both loops start at 1, so the string itself counts as the last level: nested(3) puts two
  // arrays around it and nested(1) is the bare string. The limit tests rely on this count.
  std::string body;
  for (size_t level = 1; level < depth; ++level) body += "<array>";
  body += "<string>innermost</string>";
  for (size_t level = 1; level < depth; ++level) body += "</array>";
  return plist(body);
}

// Documents the plain reader must leave to libplist, each for a reason of its own.
std::vector<std::string> declined() {
  // Declining is no verdict on the document, only a refusal to read it here. Many entries sit just
  // past something accepted elsewhere: 9223372036854775808 is INT64_MAX + 1, 2023 has no 29
  // February while 2000 has, "." lacks the digit that "5." and ".5" have, and the nesting is one
  // level over the limit. The NULs are added through std::string(1, '\0') because a literal turned
  // into a std::string ends at its first NUL.
  return {
      plist("<dict><!-- a comment --></dict>"),
      plist("<string><![CDATA[text]]></string>"),
      plist("<string>&#38;</string>"),
      plist("<string>&unknown;</string>"),
      plist("<string>line\r\nend</string>"),
      plist("<real>1e999</real>"),
      plist("<real>1e-999</real>"),
      plist("<real>inf</real>"),
      plist("<real>+1</real>"),
      plist("<real> 1</real>"),
      plist("<real>1e</real>"),
      plist("<real>.</real>"),
      plist("<real>0x1p3</real>"),
      plist("<real>1,5</real>"),
      plist("<data>AAEC</data>"),
      plist("<integer>010</integer>"),
      plist("<integer>0x10</integer>"),
      plist("<integer> 5</integer>"),
      plist("<integer>+5</integer>"),
      plist("<integer>9223372036854775808</integer>"),
      plist("<integer>18446744073709551615</integer>"),
      plist("<date>2023-02-29T00:00:00Z</date>"),
      plist("<date>2023-01-01T24:00:00Z</date>"),
      plist("<date>2023-01-01T00:00:00</date>"),
      plist("<date>2023-01-01T00:00:00.5Z</date>"),
      plist("<date>2100-01-01T00:00:00Z</date>"),
      plist("<dict><key>a</key><true/><key>a</key><false/></dict>"),
      plist("<dict><key>a</key></dict>"),
      plist("<dict><string>not a key</string></dict>"),
      plist("<true></true>"),
      plist("<string/>"),
      plist("<string>one</string><string>two</string>"),
      plist("<uid>1</uid>"),
      plist("<key>a key as a value</key>"),
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist version=\"1.0\"><string>\xe9</string>"
      "</plist>",
      "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><string>&e;</string></plist>",
      "<plist version=\"2.0\"><true/></plist>",
      "\xef\xbb\xbf<plist><true/></plist>",
      "<plist><true/></plist> trailing",
      "<plist><dict>\f</dict></plist>",
      "bplist00",
      "",
      "<!DOCTYPE plist \"unclosed><plist><true/></plist>",
      "<!DOCTYPE other><plist><true/></plist>",
      plist("<string>NUL") + std::string(1, '\0') + "</string>" + plist(""),
      plist("<string>a NUL: " + std::string(1, '\0') + "</string>"),
      nested(kOVMaxPropertyListDepth + 1),
      plist("<string>" + std::string(64 * 1024, 'x') + "</string>"),
  };
}

// Seeds for the mutations below: the client's own files, several times over so that most
// mutations start from the plain form, and the declined forms.
std::vector<std::string> seeds() {
  std::vector<std::string> all;
  // Twelve copies of the five written values give 60 plain seeds against 48 declined ones. A
  // longer declined list shifts that balance and lowers the number of mutated documents that
  // remain readable.
  for (int copies = 0; copies < 12; ++copies) {
    for (const OVPlistValue& value : writtenValues()) {
      all.push_back(*ovu_propertyListXMLData(value));
    }
  }
  for (std::string& xml : declined()) all.push_back(std::move(xml));
  return all;
}

}  // namespace

TEST(OVPlainXMLPropertyList, ReadsWhatTheClientWritesAsLibplistDoes) {
  for (const OVPlistValue& value : writtenValues()) {
    const std::string xml = *ovu_propertyListXMLData(value);
    SCOPED_TRACE(xml);
    const std::optional<OVPlistValue> plain = ovu_readPlainXMLPropertyList(xml);
    ASSERT_TRUE(plain);
    // The first comparison pins the value, the second the agreement of the two readers. As plain
    // is known to hold a value here, libplist returning none would fail the second.
    EXPECT_EQ(*plain, value);
    EXPECT_EQ(plain, ovu_propertyListFromDataByLibplist(xml));
  }
}

TEST(OVPlainXMLPropertyList, ReadsThePlainFormWrittenByHandAsLibplistDoes) {
  // These are the edges of the accepted form: "&amp;amp;" must be decoded once, to "&amp;", the
  // reals include denormals and more digits than a double keeps, the dates run from 1933 to the
  // end of 2068, and the last entry nests exactly to the limit.
  const std::string accepted[] = {
      "<plist><true/></plist>",
      "<plist version=\"1.0\">\n\t<false/>\n</plist>\n",
      "<?xml version=\"1.0\"?><plist><dict/></plist>",
      plist("<string>a > b and 'c'</string>"),
      plist("<string>&quot;&apos;&lt;&gt;&amp;amp;</string>"),
      plist("<string>  spaced  \n</string>"),
      plist("<integer>-0</integer>"),
      plist("<real>1797444646.6800969</real>"),
      plist("<real>-0.0</real>"),
      plist("<real>0.1</real>"),
      plist("<real>5.</real>"),
      plist("<real>.5</real>"),
      plist("<real>1E5</real>"),
      plist("<real>1e+5</real>"),
      plist("<real>1.7976931348623157e308</real>"),
      plist("<real>4.9e-324</real>"),
      plist("<real>2.2250738585072011e-308</real>"),
      plist("<real>123456789012345678901234567890.123456789</real>"),
      plist("<real>0.30000000000000004441</real>"),
      plist("<integer>-9223372036854775807</integer>"),
      plist("<date>1933-01-01T00:00:00Z</date>"),
      plist("<date>1969-12-31T23:59:59Z</date>"),
      plist("<date>2000-02-29T12:34:56Z</date>"),
      plist("<date>2068-12-31T23:59:59Z</date>"),
      plist("<array>\n<array/>\n<dict>\n<key>k</key>\n<array><true/></array></dict></array>"),
      nested(kOVMaxPropertyListDepth),
  };
  for (const std::string& xml : accepted) {
    SCOPED_TRACE(xml);
    const std::optional<OVPlistValue> plain = ovu_readPlainXMLPropertyList(xml);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain, ovu_propertyListFromDataByLibplist(xml));
  }
}

TEST(OVPlainXMLPropertyList, LeavesEverythingElseToLibplist) {
  for (const std::string& xml : declined()) {
    SCOPED_TRACE(xml);
    EXPECT_FALSE(ovu_readPlainXMLPropertyList(xml));
    OVError plainError;
    OVError libplistError;
    // Either outcome is fine, a value or none, as long as both calls agree.
    EXPECT_EQ(ovu_propertyListFromData(xml, &plainError),
              ovu_propertyListFromDataByLibplist(xml, &libplistError));
    // plainError is filled by the general function, so a declined first attempt must leave no
    // wording of its own in the error.
    EXPECT_EQ(plainError.description, libplistError.description);
  }
}

// Whatever a damaged or hand-made file holds, a document the plain reader takes reads as libplist
// reads it.
TEST(OVPlainXMLPropertyList, AnyDocumentItReadsReadsAsLibplistReadsIt) {
  static constexpr std::string_view kPieces[] = {
      "<",       ">",       "/",      "&",       "&amp;",   "&lt;",      "\r",         "\n",
      " ",       "\t",      "\"",     "-",       "0",       "9",         "Z",          "T",
      "<key>",   "</key>",  "<dict>", "</dict>", "<array>", "</array>",  "<string>",   "</string>",
      "<true/>", "<!--",    "-->",    "\xc3",    "\xff",    "<integer>", "</integer>", "<date>",
      "<real>",  "</real>", ".",      "e",       "E",       "+",         "5"};
  // The standard fixes the output of mt19937 for a given seed, so a failing document comes up
  // again on the next run. Changing the seeds or the pieces changes which documents are drawn.
  std::mt19937 random(20261216);
  const std::vector<std::string> starts = seeds();
  size_t read = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string xml = starts[random() % starts.size()];
    // One to three changes a round. The check for an empty text guards the modulo by its size
    // below, since one seed is empty and an erase can use up a short one.
    for (int change = 1 + static_cast<int>(random() % 3); change > 0 && !xml.empty(); --change) {
      const size_t at = random() % xml.size();
      switch (random() % 3) {
        case 0:
          // An erase that reaches past the end stops there: at the last character, a count of 4
          // removes one.
          xml.erase(at, 1 + random() % 4);
          break;
        case 1:
          // Whole tags and entities go in, which upset the structure in ways that single random
          // bytes would rarely manage.
          xml.insert(at, kPieces[random() % std::size(kPieces)]);
          break;
        default:
          // Any byte may result, including NUL and bytes that are not valid UTF-8.
          xml[at] = static_cast<char>(random() % 256);
          break;
      }
    }
    // A declined document says nothing about agreement and is skipped; the count of the others is
    // checked after the loop.
    if (!ovu_readPlainXMLPropertyList(xml)) continue;
    ++read;
    ASSERT_EQ(ovu_propertyListFromData(xml), ovu_propertyListFromDataByLibplist(xml)) << xml;
  }
  // The mutations must leave many documents in the plain form for this to show anything.
  EXPECT_GT(read, 1000u);
}

namespace {

// libplist's own XML of `value`.
std::string libplistXML(const OVPlistValue& value) {
  // The node and the buffer both belong to this function. The text is copied by its length before
  // the buffer is freed, and the node is released last.
  plist_t node = ovu_newPlistNode(value);
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &raw, &length);
  std::string xml(raw, length);
  std::free(raw);
  plist_free(node);
  return xml;
}

}  // namespace

TEST(OVPlainXMLPropertyList, WritesWhatLibplistWritesByteForByte) {
  // Byte equality hangs mostly on how doubles are spelled, so the first array spans both zeros,
  // whole numbers, fractions, large and small exponents and the limits of the type.
  std::vector<OVPlistValue> plain = {
      OVPlistArray{0.0,
                   -0.0,
                   1.0,
                   5.0,
                   0.1,
                   -0.1,
                   1.5,
                   -3.25,
                   100.0,
                   1797444641.8102875,
                   1797544439.9757538,
                   1e16,
                   1e17,
                   1e20,
                   1e-7,
                   1e300,
                   2.5e-300,
                   123456789.125,
                   std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::denorm_min()},
      OVPlistArray{0, 1, -1, INT64_MAX, INT64_MIN, true, false},
      OVPlistDictionary{{"a&b<c>d\"e'f", "x&y<z>\"'\t\n"}, {"deep", OVPlistArray{OVPlistArray{}}}},
      OVPlistValue(OVPlistDictionary{}),
      OVPlistValue(OVPlistArray{}),
      OVPlistValue(2.5),
      OVPlistValue(true),
  };
  // The first written value holds dates and is declined; the other four join the seven above and
  // make the eleven required below. A writer that began to decline more would fail that count
  // instead of quietly testing less.
  for (const OVPlistValue& value : writtenValues()) {
    if (ovu_writePlainXMLPropertyList(value)) plain.push_back(value);
  }
  // The policy and the job file, without dates, among them.
  ASSERT_GE(plain.size(), 11u);
  for (const OVPlistValue& value : plain) {
    const std::string expected = libplistXML(value);
    const std::optional<std::string> written = ovu_writePlainXMLPropertyList(value);
    ASSERT_TRUE(written) << expected;
    EXPECT_EQ(*written, expected);
    // The general writer must give the same bytes, whichever way it produces them.
    EXPECT_EQ(ovu_propertyListXMLData(value), expected);
  }
}

// A list written a text at a time is what libplist writes for the same dictionary: no text, one,
// and several, among them an empty one and ones with the characters written as entities.
TEST(OVPlainXMLPropertyList, WritesAListOfTextsAsLibplistWritesItsDictionary) {
  const std::vector<std::string> texts = {"n1 6162 0 1f2e", "", "a&b<c>d", "n1 ff, 00 2"};
  // The count runs from 0 up to and including the size, so the empty list and the full one are
  // both written.
  for (size_t count = 0; count <= texts.size(); ++count) {
    SCOPED_TRACE(std::to_string(count) + " texts");
    OVPlistArray list(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(count));
    const OVPlistValue value(OVPlistDictionary{{"No&tes", OVPlistValue(std::move(list))}});
    // The writer gets a count and a function that supplies the text at an index, so no array has
    // to be built for it. The key holds an "&" too, because keys need the same escaping as texts.
    EXPECT_EQ(ovu_writePlainXMLTextList("No&tes", count, [&](size_t i) { return texts[i]; }),
              libplistXML(value));
  }
}

TEST(OVPlainXMLPropertyList, LeavesDataDatesAndInfinitiesToLibplist) {
  // The infinity inside a nested array shows that one such value at any depth makes the writer
  // decline the whole, not just leave out a part.
  for (const OVPlistValue& value : std::vector<OVPlistValue>{
           OVPlistData{1, 2, 3},
           OVPlistDictionary{{"when", OVPlistDate(std::chrono::duration<double>(1e9))}},
           OVPlistArray{1, OVPlistArray{std::numeric_limits<double>::infinity()}},
           OVPlistValue(-std::numeric_limits<double>::infinity()),
           OVPlistValue(std::nan("")),
       }) {
    EXPECT_FALSE(ovu_writePlainXMLPropertyList(value));
    // The written text is compared, not a value read back, since a NaN never equals itself.
    EXPECT_EQ(ovu_propertyListXMLData(value), libplistXML(value));
  }
}
