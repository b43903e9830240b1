#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/OVError.h"

// The client's one rule for server certificates, as the web surfaces apply it: the browser
// engine keeps its own trust store, so when it refuses a server the page's certificate error is
// overridden only when the chain that server sent verifies, for the page's host, against the CA
// set the client trusts. A matching fingerprint is never enough, and no check is switched off.

// True when `derChain` (the server's certificate first, then the intermediates it sent, each
// DER-encoded) verifies as a TLS server chain for `host` (a name or an IP address) against the
// certificates of `caBundle`, or the system's store when `caBundle` is empty. False with *error
// (kOVCryptoErrorDomain, kOVCryptoErrorServerChain) naming the reason otherwise.
[[nodiscard]] bool ovu_webServerChainTrusted(const std::vector<std::string>& derChain,
                                             const std::string& host,
                                             const std::filesystem::path& caBundle,
                                             OVError* error = nullptr);
