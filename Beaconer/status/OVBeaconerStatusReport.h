#pragma once

#include <string>

#include "Beaconer/status/OVBeaconerStatus.h"

// The status of the agent as a person reads it: a few lines of plain text, each saying one thing.
// Texts from the server or a file are shown with their control characters escaped, and a long
// one is cut with its length said.
std::string ovu_beaconerStatusText(const OVBeaconerStatus& status);

// The same as one JSON object, for scripts: every time in UTC as "YYYY-MM-DDTHH:MM:SSZ" or null,
// texts whole (bytes that are not UTF-8 written as U+FFFD).
std::string ovu_beaconerStatusJSON(const OVBeaconerStatus& status);

// Beaconer --status [--json]: reads the settings as a launch does, prints the status on standard
// output and writes nothing else, no log file included. The exit status: 0.
int beaconerStatusMain(bool json);
