/*
 * Builds the runtime's failures: named factories fix the kind, and the constructor joins kind and
 * reason into the `what()` text.
 */
#include "protocol/runtime/ProtocolBufferException.h"

namespace ovpb {

// The base is initialised before the members, so the text is composed while both arguments are
// still whole.
ProtocolBufferException::ProtocolBufferException(std::string kind, std::string reason)
    : std::runtime_error(reason.empty() ? kind : kind + ": " + reason),
      kind_(std::move(kind)),
      reason_(std::move(reason)) {}

ProtocolBufferException ProtocolBufferException::invalid(const std::string& reason) {
  return ProtocolBufferException("InvalidProtocolBuffer", reason);
}

ProtocolBufferException ProtocolBufferException::uninitialized() {
  return ProtocolBufferException("UninitializedMessage", "");
}

ProtocolBufferException ProtocolBufferException::illegalArgument(const std::string& reason) {
  return ProtocolBufferException("IllegalArgument", reason);
}

}  // namespace ovpb
