#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVCommandLineTokenizer.h"

namespace {

using Values = std::map<std::string, std::string>;
constexpr const char* kLeftover = OVCommandLineTokenizer::kLeftoverKey;

struct TokenizerCase {
  std::vector<std::string> arguments;
  Values expected;
};

}  // namespace

TEST(OVCommandLineTokenizer, SplitsOptionsFlagsAndThePositionalPart) {
  const std::vector<TokenizerCase> cases = {
      // The runner command line.
      {{"-t", "/a", "-o", "/b", "-a", "/c", "/d"},
       {{"t", "/a"}, {"o", "/b"}, {"a", "/c"}, {kLeftover, "/d"}}},
      {{"-t", "/a", "-o", "/b", "-a", "/c", "-u", "alice", "/in"},
       {{"t", "/a"}, {"o", "/b"}, {"a", "/c"}, {"u", "alice"}, {kLeftover, "/in"}}},
      {{"--verbose", "file"}, {{"verbose", "file"}}},
      {{"-v", "-x"}, {{"v", "YES"}, {"x", "YES"}}},
      {{"-vx"}, {{"v", "YES"}, {"x", "YES"}}},
      {{"-vx", "value"}, {{"v", "YES"}, {"x", "YES"}, {kLeftover, "value"}}},
      {{"-t"}, {{"t", "YES"}}},
      {{"a", "b", "c"}, {{kLeftover, "a b c"}}},
      {{"-t", "/a", "/in", "-o", "/b"}, {{"t", "/a"}, {kLeftover, "/in -o /b"}}},
      {{" padded ", "\n"}, {{kLeftover, "padded"}}},
      {{"-t", "1", "-t", "2"}, {{"t", "2"}}},
      // "--" alone keeps its second dash; "-" alone names the empty option.
      {{"--", "x"}, {{"-", "x"}}},
      {{"-"}, {{"", "YES"}}},
      // An empty argument does not begin with a dash, so it starts the positional part.
      {{"-t", "", "x"}, {{"t", ""}, {kLeftover, "x"}}},
      {{"", "x"}, {{kLeftover, "x"}}},
      {{}, {}},
  };
  for (const TokenizerCase& c : cases) {
    EXPECT_EQ(OVCommandLineTokenizer::parseArguments(c.arguments).parameterValues(), c.expected)
        << ::testing::PrintToString(c.arguments);
  }

  const char* argv[] = {"ovsr", "-t", "/a", "/in"};
  OVCommandLineTokenizer parsed = OVCommandLineTokenizer::parseCommandLineArgC(4, argv);
  EXPECT_EQ(parsed.getValueForParameter("t"), "/a");
  EXPECT_EQ(parsed.getLastValue(), "/in");
  EXPECT_EQ(parsed.getValueForParameter("ovsr"), std::nullopt);
}

TEST(OVCommandLineTokenizer, ReadsYesAndNoInAnyCaseAndFallsBackOtherwise) {
  OVCommandLineTokenizer tokenizer(
      {{"a", "YES"}, {"b", "yes"}, {"c", "No"}, {"d", "maybe"}, {"e", ""}});
  EXPECT_TRUE(tokenizer.getBoolValueForParameter("a", false));
  EXPECT_TRUE(tokenizer.getBoolValueForParameter("b", false));
  EXPECT_FALSE(tokenizer.getBoolValueForParameter("c", true));
  EXPECT_TRUE(tokenizer.getBoolValueForParameter("d", true));
  EXPECT_FALSE(tokenizer.getBoolValueForParameter("e", false));
  EXPECT_TRUE(tokenizer.getBoolValueForParameter("missing", true));
  EXPECT_EQ(tokenizer.getLastValue(), std::nullopt);
}
