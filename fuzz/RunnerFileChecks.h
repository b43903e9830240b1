// The property the runner-file fuzzer checks, shared with the test that replays its corpus and
// the inputs that once broke it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Feeds `bytes` to the readers of the files Beaconer and the privileged runner exchange: the
// package registry's keyed archive, a wrapped command (its unchecked accessors, its signature
// check under a fixed key and the three payload lists read from its payload) and a wrapped
// certificate, and a payload list as such. Refusing the bytes is fine; a registry that loads must
// archive and load again to the same records. Answers what went wrong, or the empty string;
// *readersAccepting, when given, counts the readers that accepted the bytes (a seed of the corpus
// has one at least).
std::string checkRunnerFileReaders(std::span<const uint8_t> bytes, int* readersAccepting = nullptr);
