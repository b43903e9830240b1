#pragma once

#include <stdexcept>
#include <string>

namespace ovpb {

// The one failure type of the message runtime. Its kind says what went wrong:
//   "InvalidProtocolBuffer"  malformed input (the reason names the fault)
//   "UninitializedMessage"   a required field is missing (empty reason)
//   "IllegalArgument"        an extension used with a message of another class, and the like
class ProtocolBufferException : public std::runtime_error {
 public:
  ProtocolBufferException(std::string kind, std::string reason);

  const std::string& kind() const { return kind_; }
  const std::string& reason() const { return reason_; }

  static ProtocolBufferException invalid(const std::string& reason);
  static ProtocolBufferException uninitialized();
  static ProtocolBufferException illegalArgument(const std::string& reason);

 private:
  std::string kind_;
  std::string reason_;
};

namespace reasons {
inline constexpr const char* kInvalidTag = "Invalid Tag";
inline constexpr const char* kInvalidEndTag = "Invalid End Tag";
inline constexpr const char* kRecursionLimitExceeded = "Recursion Limit Exceeded";
inline constexpr const char* kInvalidWireType = "Invalid Wire Type";
inline constexpr const char* kTruncatedMessage = "Truncated Message";
inline constexpr const char* kMalformedVarint = "Malformed Varint";
inline constexpr const char* kNegativeSize = "Negative Size";
inline constexpr const char* kExtensionForAnotherType =
    "Trying to use an extension for another type";
inline constexpr const char* kRepeatedExtensionAsSingular =
    "Trying to set a repeated extension as a singular value";
}  // namespace reasons

}  // namespace ovpb
