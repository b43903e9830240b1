#pragma once

#include <vector>

#include "protocol/runtime/ExtensionRegistry.h"

// One generated root as the whole-schema tests see it.
struct SchemaRoot {
  const char* name;
  const std::vector<const ovpb::MessageClass*>& (*messageClasses)();
  const ovpb::ExtensionRegistry& (*extensionRegistry)();
  const char* descriptorSetPath;
};
