#pragma once

#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"

// The credential cipher text in which enrolment credentials travel to the management server:
// AES-256-ECB with PKCS#7 padding over the UTF-8 bytes of `text`, under the key the server
// shares (settings.credentialCipherKeyHex), written as upper-case hexadecimal with two digits per
// byte. Always 32 × (⌊n / 16⌋ + 1) digits for n bytes. Empty, with *error filled, when the
// configured key is not 64 hexadecimal digits or the cipher fails.
std::string ovu_encryptToHex(std::string_view text, const OVSettings& settings,
                             OVError* error = nullptr);

// SHA-256 of the UTF-8 bytes of `text` as 64 upper-case hexadecimal digits; empty when no
// digest can be made.
std::string ovu_Sha256Digest(std::string_view text);

// `bytes` as upper-case hexadecimal, two digits per byte, no separators.
std::string ovu_upperHex(std::string_view bytes);
