#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/crypto/OVOpenSSL.h"

// The DER encoding of a detached CMS signed-data structure over `data`, signed by `certificate`
// and its `privateKey`: the content is taken as raw bytes and left out of the structure, and
// the signer carries no signed attributes. Nothing when the library cannot sign (no key, a key
// that is not the certificate's) or encode; logged at level Error.
std::optional<std::vector<uint8_t>> ovu_signDetachedCMS(X509* certificate, EVP_PKEY* privateKey,
                                                        std::span<const uint8_t> data);
