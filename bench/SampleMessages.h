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

// The check-in answer an install brings: one install command for one package, as a server sends
// it to start a download.
std::shared_ptr<const MacOSCheckinResponse> sampleInstallAnswer();

// The check-in request that reports that install: the device's details and the command's result.
std::shared_ptr<const MacOSCheckinRequest> sampleCheckinRequest();
