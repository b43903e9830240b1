#pragma once

// The CAs of a CA bundle as one OpenSSL trust store for the whole process. Included by the
// platform's own sources only.

#include <openssl/types.h>

#include <filesystem>

// The trust store of the CA bundle `caBundle`: its certificates, read and parsed by the first
// call and shared by reference by every later one (each TLS context that takes it holds it), so
// that the exchanges and the downloads of one process read the file once. A bundle whose file
// has changed since (another file in its place, or new content) is read again; a store given
// out before stays valid, as a handle may still hold it. It verifies as libcurl's own store of
// a CA file does: the bundle's certificates are the only anchors, the chain is built from them
// first, and a CA in the bundle that is not a root anchors a chain too. Null when the file
// cannot be read or holds no certificate.
X509_STORE* ovu_sharedTrustStore(const std::filesystem::path& caBundle);
