#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "testsupport/TestPKI.h"

// Signing of agent scripts as the management server does it, for tests and the demo: CMS signed
// data in DER with the content embedded, SHA-256, the signed attributes OpenSSL adds by default
// (the secure-mail capabilities among them) and the signer's certificate included.

// `content` signed by `signer`; nothing (logged) when a step fails.
std::optional<std::vector<uint8_t>> dataWithSigner(std::span<const uint8_t> content,
                                                   const TestPKI::Credential& signer);

// `content` signed by every one of `signers` (one signer information each) and carrying the
// certificates `chain` besides theirs, so that a signer below an intermediate CA can be
// followed up to its root. Without signers: a message that carries certificates only, with no
// content. Throws when a step fails.
std::vector<uint8_t> ovTestSignedData(std::span<const uint8_t> content,
                                      const std::vector<TestPKI::Credential>& signers,
                                      const std::vector<std::filesystem::path>& chain = {});
