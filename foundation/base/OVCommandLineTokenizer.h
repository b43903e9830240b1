#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// Splits a command line into named options and a trailing positional part, the shape of the
// runner's command line: letter options with a value each, then one positional argument.
//
// Reading left to right after the program name: the first argument that does not begin with
// "-" starts the positional part, which takes it and everything after it. "-abc" (one dash,
// three or more characters) sets each letter to "YES". "-t" or "--name" names one option whose
// value is the next argument unless that begins with "-"; otherwise its value is "YES". A later
// occurrence of a name replaces the earlier value.
class OVCommandLineTokenizer {
 public:
  // The key under which the positional part is kept.
  static constexpr const char* kLeftoverKey = "COMMAND_LINE_PARSER_LEFTOVER";

  // Parses the arguments after argv[0].
  static OVCommandLineTokenizer parseCommandLineArgC(int argc, const char* const* argv);
  // Parses `arguments`, the program name not included.
  static OVCommandLineTokenizer parseArguments(const std::vector<std::string>& arguments);

  explicit OVCommandLineTokenizer(std::map<std::string, std::string> parameters = {});

  const std::map<std::string, std::string>& parameterValues() const { return parameterValues_; }

  std::optional<std::string> getValueForParameter(const std::string& name) const;
  // The positional part: the positional arguments joined by one blank, trimmed at both ends.
  std::optional<std::string> getLastValue() const;
  // True for "YES", false for "NO" (either in any case), `defaultValue` otherwise.
  bool getBoolValueForParameter(const std::string& name, bool defaultValue) const;

 private:
  std::map<std::string, std::string> parameterValues_;
};
