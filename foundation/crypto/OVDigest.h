#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/base/OVError.h"

// Digests and message authentication codes over bytes and files.

inline constexpr size_t kOVSHA256Length = 32;

// HMAC-SHA256 of `message` under every byte of `key`: 32 bytes, or nothing when the key is
// empty (no secret, no signature) or the crypto library fails.
std::optional<std::vector<uint8_t>> ovu_hmacSHA256(std::span<const uint8_t> key,
                                                   std::span<const uint8_t> message);

// True when both hold the same bytes. The time taken depends on the lengths only, never on
// where the first difference lies, so that comparing a signature tells an attacker nothing
// about how close a forged one came.
bool ovu_constantTimeEquals(std::span<const uint8_t> left, std::span<const uint8_t> right);

// The SHA-256 of a file's content, read in pieces of at most `kOVFileDigestChunk` bytes so that
// a package is never held in memory whole. Nothing when the file cannot be opened as a regular
// file (error code kOVCryptoErrorFileUnopenable; a folder, FIFO or device is refused without
// waiting on it) or a read fails (kOVCryptoErrorFileUnreadable).
inline constexpr size_t kOVFileDigestChunk = 32768;
std::optional<std::vector<uint8_t>> ovu_sha256OfFile(const std::filesystem::path& file,
                                                     OVError* error = nullptr);

// SHA-256 over bytes that arrive in pieces, such as a download while it is received, so that
// nothing has to be read back to be digested.
class OVSHA256 {
 public:
  OVSHA256();
  ~OVSHA256();
  OVSHA256(const OVSHA256&) = delete;
  OVSHA256& operator=(const OVSHA256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; nothing when the crypto library failed. The digest
  // starts again from no bytes afterwards.
  std::optional<std::vector<uint8_t>> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};
