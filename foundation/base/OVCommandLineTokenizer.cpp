/*
 * Turns program arguments into a map from option name to text in one left-to-right pass; the
 * getters then read that map. The positional part is kept in the same map under kLeftoverKey, so
 * fetching it is an ordinary lookup. Names are stored without their leading dashes and must be
 * asked for that way.
 */
#include "foundation/base/OVCommandLineTokenizer.h"

#include <strings.h>

#include <string_view>

namespace {

bool startsWithDash(std::string_view argument) {
  return !argument.empty() && argument.front() == '-';
}

std::string trimmed(const std::string& text) {
  constexpr const char* kBlank = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

bool equalsIgnoringCase(const std::string& text, const char* word) {
  return ::strcasecmp(text.c_str(), word) == 0;
}

}  // namespace

OVCommandLineTokenizer OVCommandLineTokenizer::parseCommandLineArgC(int argc,
                                                                    const char* const* argv) {
  std::vector<std::string> arguments;
  // A null entry becomes an empty argument, because a std::string must not be built from a null
  // pointer.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  return parseArguments(arguments);
}

OVCommandLineTokenizer OVCommandLineTokenizer::parseArguments(
    const std::vector<std::string>& arguments) {
  std::map<std::string, std::string> values;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // An empty argument begins with no dash, so it starts the positional part like any word.
    if (!startsWithDash(argument)) {
      std::string leftover;
      for (size_t j = i; j < arguments.size(); ++j) {
        if (j > i) leftover += ' ';
        leftover += arguments[j];
      }
      // Empty arguments can leave blanks at the ends: "" and "a" join as " a" and are stored as
      // "a". An all-blank part is stored as an empty value, not left absent.
      values[kLeftoverKey] = trimmed(leftover);
      break;
    }
    // A cluster never takes a value: in "-ab x" the x starts the positional part.
    if (argument.size() >= 3 && argument[1] != '-') {
      for (size_t k = 1; k < argument.size(); ++k) values[std::string(1, argument[k])] = "YES";
      continue;
    }
    std::string name = argument.substr(1);
    // The size test keeps a bare "--" out of this branch, so its name is "-".
    if (argument.size() > 2 && argument[1] == '-') name = argument.substr(2);
    // A value cannot begin with a dash: "-t -5" sets both "t" and "5" to "YES".
    if (i + 1 < arguments.size() && !startsWithDash(arguments[i + 1])) {
      values[name] = arguments[++i];
    } else {
      values[name] = "YES";
    }
  }
  return OVCommandLineTokenizer(std::move(values));
}

OVCommandLineTokenizer::OVCommandLineTokenizer(std::map<std::string, std::string> parameters)
    : parameterValues_(std::move(parameters)) {}

std::optional<std::string> OVCommandLineTokenizer::getValueForParameter(
    const std::string& name) const {
  auto found = parameterValues_.find(name);
  if (found == parameterValues_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> OVCommandLineTokenizer::getLastValue() const {
  return getValueForParameter(kLeftoverKey);
}

bool OVCommandLineTokenizer::getBoolValueForParameter(const std::string& name,
                                                      bool defaultValue) const {
  std::optional<std::string> value = getValueForParameter(name);
  if (!value) return defaultValue;
  if (equalsIgnoringCase(*value, "YES")) return true;
  if (equalsIgnoringCase(*value, "NO")) return false;
  return defaultValue;
}
