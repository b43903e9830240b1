#pragma once

#include <ostream>
#include <vector>

#include "protocol/runtime/ExtensionRegistry.h"

// One generated root as the whole-schema tests see it.
struct SchemaRoot {
  const char* name;
  const std::vector<const ovpb::MessageClass*>& (*messageClasses)();
  const ovpb::ExtensionRegistry& (*extensionRegistry)();
  const char* descriptorSetPath;
};

// Names the root in test output instead of dumping its bytes.
inline void PrintTo(const SchemaRoot& root, std::ostream* out) { *out << root.name; }
