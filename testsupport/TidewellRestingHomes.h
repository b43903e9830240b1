#pragma once

#include <filesystem>
#include <string>

#include "testsupport/TestPKI.h"

// The homes in which Tidewell is found at rest, shared by the memory benchmark and the build's
// order of Tidewell's functions, so that the code the order places side by side is the code the
// benchmark measures.

// A home Tidewell rests in, and the line of Tidewell's log that shows it got there.
struct TidewellHomeKind {
  const char* name;
  bool enrolled;
  std::string appStorePageURL;  // empty for none
  const char* logged;
};

// Never enrolled (the licence window), enrolled (the registered page), and enrolled with an https
// app store page for which no app store certificate is installed (no page can be shown).
extern const TidewellHomeKind kTidewellHomeKinds[3];

// Makes `home` the kind of home `kind` names for a Tidewell installed in `installed`; answers the
// folder of Tidewell's log files. Throws std::runtime_error when the home cannot be written.
std::filesystem::path ovTestPrepareTidewellHome(const TidewellHomeKind& kind,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& installed,
                                                TestPKI& pki);

// What Tidewell logged so far in `folder` (every log file of it there).
std::string ovTestTidewellLog(const std::filesystem::path& folder);
