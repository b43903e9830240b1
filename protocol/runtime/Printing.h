#pragma once

#include <cstdint>
#include <string>

#include "protocol/runtime/WireFormat.h"

namespace ovpb {

// What the redacted printed form shows in place of a secret value.
inline constexpr const char* kRedacted = "<redacted>";

// Printed values of the kinds whose rendering is ours to choose: bytes as lower-case
// hexadecimal in angle brackets, floats with up to seven significant digits.
std::string printBytes(const Bytes& value);
std::string printFloat(float value);

// Text fields print as they are, except control characters, which print as escapes (\n, \r,
// \t, \xNN). Descriptions end up in log files one field per line, and a value from the server
// holding a line break would otherwise start a line of its own that reads like a genuine entry.
std::string printText(const std::string& value);

// Value hashes that agree with equality. They never leave the process.
uint64_t hashText(const std::string& value);
uint64_t hashBytes(const Bytes& value);
inline uint64_t hashNumber(int64_t value) { return static_cast<uint64_t>(value); }
inline uint64_t hashNumber(uint64_t value) { return value; }
inline uint64_t hashNumber(int32_t value) { return hashNumber(static_cast<int64_t>(value)); }
inline uint64_t hashNumber(bool value) { return value ? 1 : 0; }
uint64_t hashNumber(float value);

}  // namespace ovpb
