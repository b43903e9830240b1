#pragma once

#include <filesystem>
#include <string>
#include <vector>

// What systemd itself makes of unit files: `systemd-analyze verify --user` loads them as the
// user's service manager would, offline, without a running systemd. It reports settings it
// refuses or ignores, and an executable that is not where a service's command line says.

// Whether systemd-analyze can be run (package systemd).
bool ovTestUnitVerifierAvailable();

struct OVUnitVerification {
  bool passed = false;
  // What systemd-analyze printed.
  std::string report;
};

// Verifies the unit files `units`; the units they name are looked for beside them. `scratch`
// (created when missing) serves as the verification's home and runtime folder, so that nothing
// of the caller's own session is read.
OVUnitVerification ovTestVerifyUnits(const std::vector<std::filesystem::path>& units,
                                     const std::filesystem::path& scratch);

// Evaluates the conditions of the unit file `unit` as the user's service manager would before
// starting it (`systemd-analyze condition --unit`): passed is whether the unit would start.
// `scratch` as above.
OVUnitVerification ovTestEvaluateUnitConditions(const std::filesystem::path& unit,
                                                const std::filesystem::path& scratch);

// The start-up transaction of a user's service manager whose own units are those in
// `scratch`/config/systemd/user (with their .wants links), as `systemd --test --user` dumps it
// offline: every unit it loads with its dependencies ("-> Unit <name>:" and lines such as
// "After: <unit> (origin-default)"). The manager refuses to run as root, so a root caller runs
// it as nobody, who is then given `scratch`. passed is whether the dump was made.
OVUnitVerification ovTestUserManagerTransaction(const std::filesystem::path& scratch);

// Writes a program at `file` that does nothing, executable by its owner, creating its folder.
void ovTestWriteProgram(const std::filesystem::path& file);
