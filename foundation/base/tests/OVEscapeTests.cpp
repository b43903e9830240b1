#include <gtest/gtest.h>

#include <string>

#include "foundation/base/OVEscape.h"

TEST(OVEscape, WritesEveryControlCharacterAsAVisibleEscape) {
  struct Case {
    std::string text;
    std::string escaped;
    std::string keepingLineBreaks;
  };
  const Case cases[] = {
      {"plain text, ünïcode ✓", "plain text, ünïcode ✓", "plain text, ünïcode ✓"},
      {"forged\n2024 [1,1] <Error>: x", "forged\\n2024 [1,1] <Error>: x",
       "forged\n2024 [1,1] <Error>: x"},
      {"a\tb\rc", "a\\tb\\rc", "a\tb\\rc"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07", "\\x1b[2J\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      // C1 controls in UTF-8 (CSI, NEL); other characters of that byte range stay.
      {"\xc2\x9b"
       "31m\xc2\x85 \xc4\x9b",
       "\\u009b31m\\u0085 \xc4\x9b", "\\u009b31m\\u0085 \xc4\x9b"},
      {"trailing \xc2", "trailing \xc2", "trailing \xc2"},
      {"\xc2\xc2\x85\xc2\xa9\n", "\xc2\\u0085\xc2\xa9\\n", "\xc2\\u0085\xc2\xa9\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ovu_escapeControlCharacters(c.text), c.escaped);
    EXPECT_EQ(ovu_escapeControlCharacters(c.text, OVLineBreaks::Keep), c.keepingLineBreaks);
    EXPECT_TRUE(ovu_needsEscapes(c.text) || c.escaped == c.text) << c.text;
    EXPECT_TRUE(ovu_needsEscapes(c.text, OVLineBreaks::Keep) || c.keepingLineBreaks == c.text)
        << c.text;
  }
  EXPECT_FALSE(ovu_needsEscapes("plain text, ünïcode ✓"));
  EXPECT_FALSE(ovu_needsEscapes("line\n\tand tab", OVLineBreaks::Keep));
}
