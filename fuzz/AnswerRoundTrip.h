// The property the answer fuzzer checks, shared with the test that replays its corpus and the
// inputs that once broke it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Feeds `bytes` to the decoders of the server's answers as the client uses them: a check-in
// answer with the configurations registry and again with the command registry, a script results
// answer with the configurations registry, an enrolment answer with the registration registry.
// Refusing the bytes is fine; an answer that parses must encode, parse back and encode again to an
// equal message with the same bytes, hash and printed form. Answers what went wrong, or the empty
// string.
std::string checkAnswerRoundTrips(std::span<const uint8_t> bytes);

// How many of those decoders accept `bytes`; a seed of the corpus is accepted by one at least.
int countDecodersAccepting(std::span<const uint8_t> bytes);
