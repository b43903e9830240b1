#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/base/OVError.h"

// Agent scripts arrive as CMS signed data (DER, content embedded), signed by the script signing
// certificate the server configured or by a certificate it issued. These checks keep no state
// and may run on any thread.

// The signed content of `message` when it has exactly one signer, that signer's signature over
// the content is valid, and the signer's certificate chains to `root` (a certificate in DER or
// PEM form, see derData). The root is the only anchor: no system trust store is consulted, a
// root that is not self-signed is accepted as anchor, and the signer's certificate is held to
// no particular key purpose. An empty or unreadable root trusts nobody. Nothing otherwise; each
// refusal is logged once and described in *error (domain kOVCryptoErrorDomain, code
// kOVCryptoErrorSignedData). Bytes after the DER object, such as a pad byte a server added, are
// not read.
std::optional<std::vector<uint8_t>> decodeSignedDataValidatingRoot(std::span<const uint8_t> message,
                                                                   std::span<const uint8_t> root,
                                                                   OVError* error = nullptr);

// The DER form of a certificate given as DER or as one PEM certificate: bytes that start with
// the line "-----BEGIN CERTIFICATE-----" give the Base64 decoding of what lies between that line
// and the last 25 bytes (the "-----END CERTIFICATE-----" line), skipping every character outside
// the Base64 alphabet, so one trailing line break still decodes; other bytes are taken as DER
// as they are. Nothing for bytes shorter than 56, which can hold no certificate.
std::optional<std::vector<uint8_t>> derData(std::span<const uint8_t> certificate);
