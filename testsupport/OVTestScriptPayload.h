#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "testsupport/TestPKI.h"

// Agent scripts as the management server serves them: the script content dictionary, signed
// as CMS signed data, encrypted with AES-256-GCM in the payload format
//
//   reserved (2) | version (2) | cipher id (2) | IV length (2) | IV | reserved (2) |
//   ciphertext | tag (16)          (16-bit fields big-endian)
//
// and sent as Base64 text. For tests and the demo only.
struct OVTestScriptPayload {
  // The payload key (32 bytes) and its Base64 text, as the script descriptor carries it.
  std::vector<uint8_t> key;
  std::string keyBase64;
  // The plaintext of the payload: the CMS signed data, with the pad byte when one was asked for.
  std::vector<uint8_t> signedScript;
  // The encrypted payload, and its Base64 text: the body of the script download.
  std::vector<uint8_t> encrypted;
  std::string body;
};

// {"ScriptData": script, "RunAsRoot": runAsRoot} signed by `signer` and encrypted under a fresh
// key and IV. With `padByte`, one zero byte follows the signed data, as some servers send it.
// Throws when a step fails.
OVTestScriptPayload ovTestScriptPayload(const std::string& script, bool runAsRoot,
                                        const TestPKI::Credential& signer, bool padByte = false);

// `signedScript` (any bytes) encrypted under a fresh key and IV.
OVTestScriptPayload ovTestSealScriptPayload(std::vector<uint8_t> signedScript);

// `plaintext` encrypted under the 32-byte `key` with a fresh 12-byte IV, in the payload format
// with version 1 and cipher id 1.
std::vector<uint8_t> ovTestEncryptScriptPayload(std::span<const uint8_t> plaintext,
                                                std::span<const uint8_t> key);
