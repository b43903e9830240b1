#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Agent scripts arrive encrypted. The payload, every 16-bit field big-endian:
//
//   offset 0       2 bytes   reserved
//   offset 2       2 bytes   version (logged only)
//   offset 4       2 bytes   cipher id (logged only: always AES-256-GCM)
//   offset 6       2 bytes   IV length L
//   offset 8       L bytes   IV
//   offset 8+L     2 bytes   reserved
//   offset 10+L    n-L-26    ciphertext, at least one byte
//   offset n-16    16 bytes  GCM tag
//
// There is no additional authenticated data. Diagnostics go to the system console and never
// show the plaintext.

inline constexpr size_t kOVScriptKeyLength = 32;
inline constexpr size_t kOVScriptTagLength = 16;

// The plaintext of `payload` under the 32-byte `key`, or nothing when the payload is too short
// for its header, the key has another length, or the tag does not match.
std::optional<std::vector<uint8_t>> decryptScriptPayload(std::span<const uint8_t> payload,
                                                         std::span<const uint8_t> key);

// AES-256-GCM decryption of `ciphertext` with a 32-byte key, a non-empty IV and a 16-byte tag;
// nothing when any of them is unfit or the tag does not match.
std::optional<std::vector<uint8_t>> decryptAesGcm(std::span<const uint8_t> key,
                                                  std::span<const uint8_t> iv,
                                                  std::span<const uint8_t> tag,
                                                  std::span<const uint8_t> ciphertext);
