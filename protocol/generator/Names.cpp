/*
 * Turns protobuf descriptors and plain text into the class names, file paths and string literals
 * that generated C++ needs. The functions build their results from their arguments alone and can
 * be called in any order; the one static object is a constant keyword table. Header and source
 * paths share one stem, so the pair for a schema stays side by side. A root class name comes from
 * two steps: rootFolder takes the folder from a schema path, and rootClassName turns that folder
 * into an identifier.
 */
#include "protocol/generator/Names.h"

#include <cctype>
#include <cstdio>
#include <set>

namespace ovgen {

namespace {
// Removes one trailing ".proto" and returns a path without it unchanged, so "a/b.proto" gives
// "a/b" and "a/b.txt" stays whole.
std::string stripProtoExtension(const std::string& path) {
  const std::string suffix = ".proto";
  return path.ends_with(suffix) ? path.substr(0, path.size() - suffix.size()) : path;
}
}  // namespace

// Walks outward from the message, putting each enclosing name in front: Inner within Mid within
// Outer becomes "Mid_Inner", then "Outer_Mid_Inner". The schema package is not part of the result.
std::string className(const pb::Descriptor* message) {
  std::string name = message->name();
  for (auto* outer = message->containing_type(); outer; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return name;
}

// Unlike className, this leaves out enclosing messages: an enum Kind nested in Outer still gives
// "KindIsValidValue".
std::string enumCheckName(const pb::EnumDescriptor* enumType) {
  return enumType->name() + "IsValidValue";
}

std::string capitalized(const std::string& name) {
  std::string result = name;
  // Only the first character changes, so later capitals and underscores survive. The empty check
  // keeps the write off the string's terminator.
  if (!result.empty()) result[0] = static_cast<char>(std::toupper(result[0]));
  return result;
}

// Takes the part before the first slash only: "a/b/c.proto" gives "a". A schema with no folder
// gives an empty string, which rootClassName turns into plain "Root".
std::string rootFolder(const pb::FileDescriptor* file) {
  const std::string& path = file->name();
  const auto slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string rootClassName(const std::string& folder) { return capitalized(folder) + "Root"; }

std::string headerPath(const pb::FileDescriptor* file) {
  return "protocol/" + stripProtoExtension(file->name()) + ".ov.h";
}

std::string sourcePath(const pb::FileDescriptor* file) {
  return "protocol/" + stripProtoExtension(file->name()) + ".ov.cpp";
}

std::string stringLiteral(const std::string& text) {
  std::string literal = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up positive. A negative value would be widened
  // to int and print as a long run of octal digits instead of three.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        literal += "\\\"";
        break;
      case '\\':
        literal += "\\\\";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '\r':
        literal += "\\r";
        break;
      case '\t':
        literal += "\\t";
        break;
      default:
        // Control bytes, 0x7F and all non-ASCII bytes are escaped, so the generated source stays
        // printable ASCII whatever its encoding. The UTF-8 bytes C3 A9 become \303\251, and an
        // embedded zero byte becomes \000.
        if (c < 0x20 || c >= 0x7F) {
          // Octal escapes end after three digits, so a following digit cannot join them.
          char escaped[8];
          // The longest result is a backslash, three digits and the terminator, five bytes of the
          // eight.
          std::snprintf(escaped, sizeof escaped, "\\%03o", c);
          literal += escaped;
        } else {
          literal += static_cast<char>(c);
        }
    }
  }
  return literal + "\"";
}

// The match is exact and case-sensitive. Beyond true keywords, the table holds the standard
// library names NULL, errno and assert, which are or may be macros, and words special only in some
// contexts, such as final, override, import and module. The set is built once, on the first call.
bool isCppKeyword(const std::string& name) {
  static const std::set<std::string> keywords = {"alignas",       "alignof",     "and",
                                                 "and_eq",        "asm",         "auto",
                                                 "bitand",        "bitor",       "bool",
                                                 "break",         "case",        "catch",
                                                 "char",          "char8_t",     "char16_t",
                                                 "char32_t",      "class",       "compl",
                                                 "concept",       "const",       "consteval",
                                                 "constexpr",     "constinit",   "const_cast",
                                                 "continue",      "co_await",    "co_return",
                                                 "co_yield",      "decltype",    "default",
                                                 "delete",        "do",          "double",
                                                 "dynamic_cast",  "else",        "enum",
                                                 "explicit",      "export",      "extern",
                                                 "false",         "float",       "for",
                                                 "friend",        "goto",        "if",
                                                 "inline",        "int",         "long",
                                                 "mutable",       "namespace",   "new",
                                                 "noexcept",      "not",         "not_eq",
                                                 "nullptr",       "operator",    "or",
                                                 "or_eq",         "private",     "protected",
                                                 "public",        "register",    "reinterpret_cast",
                                                 "requires",      "return",      "short",
                                                 "signed",        "sizeof",      "static",
                                                 "static_assert", "static_cast", "struct",
                                                 "switch",        "template",    "this",
                                                 "thread_local",  "throw",       "true",
                                                 "try",           "typedef",     "typeid",
                                                 "typename",      "union",       "unsigned",
                                                 "using",         "virtual",     "void",
                                                 "volatile",      "wchar_t",     "while",
                                                 "xor",           "xor_eq",      "NULL",
                                                 "errno",         "assert",      "final",
                                                 "override",      "import",      "module"};
  return keywords.contains(name);
}

}  // namespace ovgen
