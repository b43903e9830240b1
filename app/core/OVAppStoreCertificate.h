#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVURLRequest.h"
#include "foundation/crypto/OVOpenSSL.h"

// The client certificate the app store page authenticates with: one issued by the
// organisation's store CA, whose private key is in the user's key store.
namespace OVAppStoreCertificate {

inline constexpr const char* kIssuerValue = "AppStoreFrontCA";

// A certificate found in the key store, with its private key when the same file holds the
// matching one.
struct Candidate {
  OVX509Ptr certificate;
  OVPKeyPtr privateKey;
};

// True when one entry of the issuer name of `certificate` has exactly the value `text` (any
// attribute type; letter case counts).
bool issuerContains(X509* certificate, const std::string& text);

// Every PEM file (".pem") directly in `keyStoreFolder`, read as its first certificate and, when
// it matches that certificate, its private key. Unreadable files are skipped.
std::vector<Candidate> candidatesInKeyStore(const std::filesystem::path& keyStoreFolder);

// Of `candidates`, the one whose issuer holds kIssuerValue and whose private key is present,
// with the latest validity start; null when none qualifies.
const Candidate* choose(const std::vector<Candidate>& candidates);

// True when a certificate in `keyStoreFolder` qualifies (see choose()): without one the app
// store page is not shown.
bool availableInKeyStore(const std::filesystem::path& keyStoreFolder);

// The identity to present to `host` when it asks for a client certificate: only the host of the
// https URL `appStorePageURL` (compared without regard to letter case) is offered one, and only
// when a candidate qualifies.
std::optional<OVTLSClientIdentity> identityForHost(const std::string& host,
                                                   const std::string& appStorePageURL,
                                                   const std::vector<Candidate>& candidates);

// The host of the https URL `url`, lower-cased, without user information and port; nothing for
// any other scheme or without a host.
std::optional<std::string> httpsHost(const std::string& url);

}  // namespace OVAppStoreCertificate
