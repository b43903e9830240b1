// The property the runner-file fuzzer checks, shared with the test that replays its corpus and
// the inputs that once broke it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Feeds `bytes` to the readers of the files Beaconer and the runners exchange: the package
// registry's keyed archive, a wrapped command (its unchecked accessors, its signature check under
// a fixed key and the three payload lists read from its payload), a wrapped certificate, a
// payload list as such, a wrapped script (with the signed script it holds), a script content
// dictionary, a script result, and a signed script as Beaconer checks a decrypted payload
// (against a fixed script signing CA, then its content as a script). Refusing the bytes is fine;
// a registry that loads must archive and load again to the same records, and a wrapped script
// that loads must be written and loaded again to the same dictionary. Answers what went wrong, or
// the empty string; *readersAccepting, when given, counts the readers that accepted the bytes (a
// seed of the corpus has one at least).
std::string checkRunnerFileReaders(std::span<const uint8_t> bytes, int* readersAccepting = nullptr);
