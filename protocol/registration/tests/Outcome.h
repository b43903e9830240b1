#pragma once

#include <functional>
#include <string>

#include "protocol/runtime/ProtocolBufferException.h"

// The kind of the runtime failure that `action` throws, or "" when it succeeds; lets one table
// row say whether a parse or build is expected to pass.
inline std::string failureKind(const std::function<void()>& action) {
  try {
    action();
  } catch (const ovpb::ProtocolBufferException& e) {
    return e.kind();
  }
  return "";
}
