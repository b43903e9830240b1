#pragma once

#include <optional>

// The command line a program of the client answers before it starts its work: "--help" prints
// what the program is and its usage on standard output, "--version" the versions of the
// Info.plist beside the executable; neither needs a display, settings or a log.
struct OVProgramOptions {
  // The program as the answers name it ("Beaconer", "Tidewell").
  const char* name;
  // The usage line, "usage: ..." included.
  const char* usage;
  // What --help prints below the usage line.
  const char* description;
  // True when the program takes no other argument: anything else gets the usage on standard
  // error and status 2. False leaves other arguments to the program (the toolkit reads its own).
  bool refusesOtherArguments;
};

// The exit status once the command line has been answered, or nothing when the program is to
// run. A lone "--help" or "--version" is answered; anything beside them is another argument.
std::optional<int> ovu_answerProgramOptions(const OVProgramOptions& options, int argc,
                                            const char* const* argv);
