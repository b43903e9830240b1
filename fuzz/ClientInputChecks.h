// The property the client-input fuzzer checks, shared with the test that replays its corpus and
// the inputs that once broke it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// The readers this fuzzer reaches, chosen by the first byte of an input (modulo their count);
// the remaining bytes are the input the reader sees.
enum class OVClientInputReader : uint8_t {
  Records = 0,        // a property list loaded into each stored record of the client
  ScriptPayload = 1,  // an encrypted agent-script payload, then the signed script it holds
  SignedData = 2,     // CMS signed data and a certificate as the server sends them
  CallbackURL = 3,    // the web-login callback URL
  TermsAnswer = 4,    // the terms-of-service answer; its first byte picks the HTTP status
};
inline constexpr int kOVClientInputReaderCount = 5;

// The fixed key that the script payload reader decrypts with; the seeds are sealed under it.
inline constexpr uint8_t kOVClientInputScriptKey[32] = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

// Feeds `bytes` to the reader its first byte picks. Refusing the input is fine; what is read must
// hold together:
//  - a record loaded from a dictionary, saved and loaded again saves the same dictionary;
//  - a callback URL is read exactly when its scheme is "orvane", and a callback made again from
//    the token and user it gave (escaped) reads back to the same two values;
//  - a terms answer gives either the terms or a reason, never both and never neither;
//  - no reader throws.
// Answers what went wrong, or the empty string; *accepted, when given, tells whether the reader
// took the input as valid (a seed of the corpus is accepted).
std::string checkClientInput(std::span<const uint8_t> bytes, bool* accepted = nullptr);
