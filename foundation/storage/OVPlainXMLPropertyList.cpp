/*
 * Turns property-list XML of one fixed layout into OVPlistValue trees and back, without libplist.
 * Reading is a single recursive-descent pass: one position moves through the caller's bytes, and
 * an empty optional from any step ends the whole read, so no partial value comes out. Writing a
 * value takes two walks: the first decides whether all of it can be written and estimates the
 * size, the second appends the text and relies on that answer. A list of many texts is written
 * straight from a callback instead, with the same escaping and the same opening and closing text.
 */
#include "foundation/storage/OVPlainXMLPropertyList.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "foundation/storage/OVPlistBounds.h"

namespace {

// The client's own lists that a launch reads are a few hundred bytes; larger ones are rare
// enough to leave to libplist.
constexpr size_t kLargestPlainList = 64 * 1024;

// Seconds between 1 January 1970 and 1 January 2001, the epoch of property-list dates.
constexpr int64_t kSecondsFrom1970To2001 = 978307200;

// Days from 1 January 1970 to the given day of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. 1 January 2001 falls in year 2000: era 5, year 0 of it, day 306, hence 5 *
  // 146097 + 306 - 719468 = 11323 days, and 11323 * 86400 is kSecondsFrom1970To2001.
  year -= month <= 2 ? 1 : 0;
  // Integer division rounds toward zero, so a negative year is shifted first to round down:
  // January of year 0 becomes year -1, which is year 399 of era -1.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 400 years have 146097 days; 719468 is the distance from 1 March of year 0 to 1 January 1970.
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// `month` must be 1 to 12, as it indexes the table unchecked. February has 29 days in 2000 but 28
// in 1900.
unsigned daysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Holds a view, not a copy, so the bytes must outlive the reader. One reader serves one document()
// call, since the position is not set back, and after a failure it may stand anywhere.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  std::optional<OVPlistValue> document() {
    // Without the NUL that ovu_propertyListMayHoldNulText refuses, and small enough to keep far
    // within the bounds on size and values of ovu_propertyListIsWithinBounds (an element takes at
    // least seven bytes); the nesting, which it also bounds, is counted on the way.
    if (text_.size() > kLargestPlainList || text_.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    // The prologue is compared literally, so other spacing or quoting is not taken here and then
    // fails at the plist tag below.
    if (take("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") || take("<?xml version=\"1.0\"?>")) {
      skipSpace();
    }
    if (take("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">")) {
      skipSpace();
    }
    if (!take("<plist>") && !take("<plist version=\"1.0\">")) return std::nullopt;
    skipSpace();
    // The outermost value is level 1; the plist element itself is not counted.
    std::optional<OVPlistValue> value = element(1);
    if (!value) return std::nullopt;
    skipSpace();
    if (!take("</plist>")) return std::nullopt;
    skipSpace();
    // Anything but blanks after the closing tag, even a second value, refuses the whole document.
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  // Reads the one value that starts at the position. Each tag is matched up to its ">", so
  // "<dict>" cannot match the start of "<dict/>" and the order of the tests does not matter. The
  // depth test comes first and also bounds the recursion through dictionary() and array().
  std::optional<OVPlistValue> element(size_t depth) {
    if (depth > kOVMaxPropertyListDepth) return std::nullopt;
    if (take("<dict>")) return dictionary(depth);
    if (take("<array>")) return array(depth);
    if (take("<string>")) {
      std::optional<std::string> content = text("</string>");
      if (!content) return std::nullopt;
      return OVPlistValue(std::move(*content));
    }
    if (take("<integer>")) return integer();
    if (take("<real>")) return real();
    if (take("<date>")) return date();
    if (take("<true/>")) return OVPlistValue(true);
    if (take("<false/>")) return OVPlistValue(false);
    if (take("<dict/>")) return OVPlistValue(OVPlistDictionary());
    if (take("<array/>")) return OVPlistValue(OVPlistArray());
    return std::nullopt;
  }

  std::optional<OVPlistValue> dictionary(size_t depth) {
    OVPlistDictionary dictionary;
    for (skipSpace(); !take("</dict>"); skipSpace()) {
      if (!take("<key>")) return std::nullopt;
      std::optional<std::string> key = text("</key>");
      // A repeated key is refused before set() is reached, so which of the two values would win is
      // never decided here.
      if (!key || dictionary.find(*key) != nullptr) return std::nullopt;
      skipSpace();
      // A key without a value fails here, because element() meets "</dict>" and knows no such tag.
      std::optional<OVPlistValue> value = element(depth + 1);
      if (!value) return std::nullopt;
      dictionary.set(std::move(*key), std::move(*value));
    }
    return OVPlistValue(std::move(dictionary));
  }

  std::optional<OVPlistValue> array(size_t depth) {
    OVPlistArray array;
    for (skipSpace(); !take("</array>"); skipSpace()) {
      std::optional<OVPlistValue> value = element(depth + 1);
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
    }
    return OVPlistValue(std::move(array));
  }

  // The text up to `closing`, its five entities replaced; nothing when it holds other markup.
  std::optional<std::string> text(std::string_view closing) {
    // The first "<" must begin the closing tag, which rules out nested elements, comments and
    // CDATA in one test. Blanks in the text are kept, and an empty text is valid.
    const size_t end = text_.find('<', at_);
    if (end == std::string_view::npos || text_.substr(end, closing.size()) != closing) {
      return std::nullopt;
    }
    const std::string_view raw = text_.substr(at_, end - at_);
    // An XML reader takes a carriage return for a line feed.
    if (raw.find('\r') != std::string_view::npos) return std::nullopt;
    at_ = end + closing.size();
    std::string content;
    content.reserve(raw.size());
    // One pass from left to right, never looking again at what it has replaced: "&amp;lt;" gives
    // the text "&lt;" and not "<".
    for (size_t i = 0; i < raw.size();) {
      const size_t amp = raw.find('&', i);
      if (amp == std::string_view::npos) {
        content.append(raw.substr(i));
        break;
      }
      content.append(raw.substr(i, amp - i));
      const std::string_view rest = raw.substr(amp);
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool known = false;
      for (const auto& [entity, character] : kEntities) {
        if (rest.substr(0, entity.size()) == entity) {
          content.push_back(character);
          i = amp + entity.size();
          known = true;
          break;
        }
      }
      // A lone "&" and character references such as "&#38;" end here.
      if (!known) return std::nullopt;
    }
    return content;
  }

  // "0", or digits without a leading zero, after an optional minus; within 64 signed bits.
  std::optional<OVPlistValue> integer() {
    const size_t end = text_.find('<', at_);
    if (end == std::string_view::npos || text_.substr(end, 10) != "</integer>") return std::nullopt;
    std::string_view digits = text_.substr(at_, end - at_);
    at_ = end + 10;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    // 19 digits reach at most 9999999999999999999, which is below 2^64, so the sum below cannot
    // wrap before it is compared with the signed limit.
    if (digits.empty() || digits.size() > 19 || (digits.front() == '0' && digits.size() > 1)) {
      return std::nullopt;
    }
    uint64_t magnitude = 0;
    for (const char digit : digits) {
      if (digit < '0' || digit > '9') return std::nullopt;
      magnitude = magnitude * 10 + static_cast<uint64_t>(digit - '0');
    }
    // The magnitude is tested without its sign, so -9223372036854775807 is the lowest value read;
    // one lower is refused. This also keeps the negation below from overflowing.
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    const auto value = static_cast<int64_t>(magnitude);
    return OVPlistValue(negative ? -value : value);
  }

  // Decimal digits with an optional fraction and exponent after an optional minus, as the C
  // library reads them in the "C" locale; nothing out of a double's range.
  std::optional<OVPlistValue> real() {
    constexpr std::string_view kClosing = "</real>";
    const size_t end = text_.find('<', at_);
    if (end == std::string_view::npos || text_.substr(end, kClosing.size()) != kClosing) {
      return std::nullopt;
    }
    const std::string_view number = text_.substr(at_, end - at_);
    at_ = end + kClosing.size();
    size_t i = number.starts_with('-') ? 1 : 0;
    // Moves `i` past a run of digits and returns its length, which may be 0.
    const auto digits = [&] {
      const size_t from = i;
      while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i;
      return i - from;
    };
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." does
    // not.
    size_t mantissa = digits();
    if (i < number.size() && number[i] == '.') {
      ++i;
      mantissa += digits();
    }
    if (mantissa == 0) return std::nullopt;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
      ++i;
      if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
      if (digits() == 0) return std::nullopt;
    }
    if (i != number.size()) return std::nullopt;
    double value = 0;
    // The shape is checked beforehand because from_chars would also take "inf" and "nan". It
    // ignores the locale, and reports a number such as 1e999 as out of range.
    const auto [stop, failure] =
        std::from_chars(number.data(), number.data() + number.size(), value);
    if (failure != std::errc() || stop != number.data() + number.size()) return std::nullopt;
    return OVPlistValue(value);
  }

  // YYYY-MM-DDTHH:MM:SSZ naming a real second, whole seconds from 2001 within 32 signed bits.
  std::optional<OVPlistValue> date() {
    constexpr std::string_view kClosing = "</date>";
    constexpr size_t kLength = 20;
    // The length is tested first: it keeps substr() from being given a start past the end, which
    // would throw.
    if (text_.size() - at_ < kLength + kClosing.size() ||
        text_.substr(at_ + kLength, kClosing.size()) != kClosing) {
      return std::nullopt;
    }
    const std::string_view stamp = text_.substr(at_, kLength);
    at_ += kLength + kClosing.size();
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    // In the shape, "d" stands for a digit and every other character for itself. number() below
    // relies on this, as it converts without checking.
    for (size_t i = 0; i < kLength; ++i) {
      const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
      if (kShape[i] == 'd' ? !digit : stamp[i] != kShape[i]) return std::nullopt;
    }
    const auto number = [&](size_t from, size_t count) {
      unsigned value = 0;
      for (size_t i = from; i < from + count; ++i) value = value * 10 + (stamp[i] - '0');
      return value;
    };
    const int64_t year = number(0, 4);
    const unsigned month = number(5, 2);
    const unsigned day = number(8, 2);
    const unsigned hour = number(11, 2);
    const unsigned minute = number(14, 2);
    const unsigned second = number(17, 2);
    // The month is tested before daysInMonth() uses it as an index. A leap second, :60, is
    // refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
      return std::nullopt;
    }
    const int64_t since1970 =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    const int64_t since2001 = since1970 - kSecondsFrom1970To2001;
    // The range is measured from 2001, though the value is built from the count since 1970. The
    // latest second accepted is 2069-01-19T03:14:07Z.
    if (since2001 <= std::numeric_limits<int32_t>::min() ||
        since2001 > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return OVPlistValue(OVPlistDate(std::chrono::duration<double>(static_cast<double>(since1970))));
  }

  // Moves on only after a full match, so a failed attempt costs nothing and the next alternative
  // starts at the same place.
  bool take(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  // A carriage return is not skipped, so the take() that follows fails on it.
  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n')) {
      ++at_;
    }
  }

  std::string_view text_;
  // Never past text_.size(), which the substr() calls and the subtraction in date() depend on.
  size_t at_ = 0;
};

}  // namespace

std::optional<OVPlistValue> ovu_readPlainXMLPropertyList(std::string_view bytes) {
  return PlainReader(bytes).document();
}

namespace {

// Whether the writer below writes all of `value`, to the depth the bounds allow; adds to *bytes
// about what it writes (exactly, but for the entities its texts need).
bool isPlainlyWritten(const OVPlistValue& value, size_t* bytes, size_t depth = 1) {
  if (depth > kOVMaxPropertyListDepth) return false;
  // Its indent, its tags and their line break.
  *bytes += depth + 24;
  switch (value.kind()) {
    case OVPlistValue::Kind::Boolean:
    case OVPlistValue::Kind::Integer:
      return true;
    case OVPlistValue::Kind::String:
      *bytes += value.string()->size();
      return true;
    case OVPlistValue::Kind::Real:
      // Infinities and NaN have no plain decimal form.
      return std::isfinite(*value.real());
    case OVPlistValue::Kind::Data:
    case OVPlistValue::Kind::Date:
      return false;
    case OVPlistValue::Kind::Array:
      *bytes += depth;
      // The extra `depth` added above is for the indent of the closing tag.
      for (const OVPlistValue& item : *value.array()) {
        if (!isPlainlyWritten(item, bytes, depth + 1)) return false;
      }
      return true;
    case OVPlistValue::Kind::Dictionary:
      *bytes += depth;
      // Each key has a line of its own: its indent, the 12 bytes of "<key></key>" and the line
      // break, and its text.
      for (const auto& [key, item] : *value.dictionary()) {
        *bytes += depth + 12 + key.size();
        if (!isPlainlyWritten(item, bytes, depth + 1)) return false;
      }
      return true;
  }
  return false;
}

// `text` with the three characters libplist writes as entities written so; the rest as it is,
// in runs.
void appendEscaped(std::string& xml, std::string_view text) {
  // `run` is where the text not yet copied begins. For "a<b", "a" is copied at the "<", then
  // "&lt;", and "b" after the loop.
  size_t run = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char character = text[at];
    if (character != '&' && character != '<' && character != '>') continue;
    xml.append(text.data() + run, at - run);
    xml += character == '&' ? "&amp;" : character == '<' ? "&lt;" : "&gt;";
    run = at + 1;
  }
  xml.append(text.data() + run, text.size() - run);
}

void appendElement(std::string& xml, std::string_view tag, std::string_view text) {
  xml += '<';
  xml += tag;
  xml += '>';
  xml += text;
  xml += "</";
  xml += tag;
  xml += ">\n";
}

// libplist writes a real as printf's "%.17g" does, and zero, of either sign, as "0.0".
void appendReal(std::string& xml, double real) {
  // Negative zero compares equal to 0, so both signs take this path.
  if (real == 0) {
    appendElement(xml, "real", "0.0");
    return;
  }
  // With 17 digits the longest form, such as -1.2345678901234567e-308, has 24 characters, so the
  // conversion cannot run out of room. 0.1 comes out as 0.10000000000000001.
  char text[32];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, real, std::chars_format::general, 17);
  appendElement(xml, "real", std::string_view(text, written.ptr - text));
}

// Appends `value` on lines of its own, each ended by a line break, with one tab per level of
// `indent`. It cannot report failure, so isPlainlyWritten() must have accepted the value first.
void appendValue(std::string& xml, const OVPlistValue& value, size_t indent) {
  xml.append(indent, '\t');
  switch (value.kind()) {
    case OVPlistValue::Kind::Boolean:
      xml += *value.boolean() ? "<true/>\n" : "<false/>\n";
      return;
    case OVPlistValue::Kind::Integer: {
      // A signed 64-bit integer takes at most 20 characters, sign included.
      char text[24];
      const std::to_chars_result written =
          std::to_chars(text, text + sizeof text, *value.integer());
      appendElement(xml, "integer", std::string_view(text, written.ptr - text));
      return;
    }
    case OVPlistValue::Kind::Real:
      appendReal(xml, *value.real());
      return;
    case OVPlistValue::Kind::String:
      xml += "<string>";
      appendEscaped(xml, *value.string());
      xml += "</string>\n";
      return;
    case OVPlistValue::Kind::Array:
      if (value.array()->empty()) {
        xml += "<array/>\n";
        return;
      }
      xml += "<array>\n";
      for (const OVPlistValue& item : *value.array()) appendValue(xml, item, indent + 1);
      xml.append(indent, '\t');
      xml += "</array>\n";
      return;
    case OVPlistValue::Kind::Dictionary:
      if (value.dictionary()->empty()) {
        xml += "<dict/>\n";
        return;
      }
      xml += "<dict>\n";
      // A key and its value stand at the same indent, one level inside the dictionary.
      for (const auto& [key, item] : *value.dictionary()) {
        xml.append(indent + 1, '\t');
        xml += "<key>";
        appendEscaped(xml, key);
        xml += "</key>\n";
        appendValue(xml, item, indent + 1);
      }
      xml.append(indent, '\t');
      xml += "</dict>\n";
      return;
    // Not reached after isPlainlyWritten(); otherwise only the indent would be written, leaving a
    // key without its value.
    case OVPlistValue::Kind::Data:
    case OVPlistValue::Kind::Date:
      return;
  }
}

}  // namespace

namespace {

// document() compares these same strings literally, so a change here without one there makes the
// reader refuse what is written.
constexpr std::string_view kDocumentStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view kDocumentEnd = "</plist>\n";

}  // namespace

std::optional<std::string> ovu_writePlainXMLPropertyList(const OVPlistValue& value) {
  // 256 covers the opening and closing text. The total only sizes the reservation: entities can
  // exceed it, "&" growing by four bytes, and the string then grows by itself.
  size_t bytes = 256;
  if (!isPlainlyWritten(value, &bytes)) return std::nullopt;
  std::string xml;
  xml.reserve(bytes);
  xml += kDocumentStart;
  appendValue(xml, value, 0);
  xml += kDocumentEnd;
  return xml;
}

// Needs no check beforehand, since only texts are written. The layout repeats by hand what
// appendValue() gives for such a dictionary, so the two must change together.
std::string ovu_writePlainXMLTextList(std::string_view key, size_t count,
                                      const std::function<std::string(size_t)>& text) {
  std::string xml(kDocumentStart);
  xml += "<dict>\n\t<key>";
  appendEscaped(xml, key);
  xml += "</key>\n";
  if (count == 0) {
    xml += "\t<array/>\n";
  } else {
    xml += "\t<array>\n";
    // Calls `text` once per index, in rising order, and each result is released before the next is
    // asked for. With a count of 0 it is not called at all.
    for (size_t i = 0; i < count; ++i) {
      xml += "\t\t<string>";
      appendEscaped(xml, text(i));
      xml += "</string>\n";
    }
    xml += "\t</array>\n";
  }
  xml += "</dict>\n";
  xml += kDocumentEnd;
  return xml;
}
