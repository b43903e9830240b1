#pragma once

#include <string>

// A new random (version 4) UUID in upper case with hyphens, as command UUIDs are written:
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string ovu_newUUIDString();
