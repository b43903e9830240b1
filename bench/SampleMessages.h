// Messages of the size and shape the client exchanges with a real server, for the benchmarks.
#pragma once

#include <memory>

#include "protocol/command/CommandRoot.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/macos/MacosRoot.h"

// A check-in answer with the agent's configurations, two script configurations, removed and
// other configurations, and an install-application command.
std::shared_ptr<const MacOSCheckinResponse> sampleCheckinResponse();

// A command result carrying an application inventory of `applications` entries, the largest
// message a check-in sends.
std::shared_ptr<const CommandResult> sampleInventoryResult(int applications = 500);
