#include "foundation/crypto/OVLSecIdentity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVBase64.h"
#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVPathJoin.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/crypto/OVCMSSign.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

constexpr size_t kLargestIdentityFile = 1024 * 1024;

// Never asks for a passphrase: the store holds the key unencrypted, so a key that wants one is
// not ours and must not stop the program at a terminal prompt.
int refusePassphrase(char*, int, int, void*) { return 0; }

// Logs `what` and, on a line of its own, `reason` with the crypto library's explanation;
// *error carries all of it.
bool failIdentity(OVError* error, const std::string& what, const std::string& reason = {}) {
  std::string detail = ovu_takeOpenSSLErrors();
  if (!reason.empty()) detail = detail.empty() ? reason : reason + ": " + detail;
  OVLog::log(OVLogLevelError, "%@", what);
  if (!detail.empty()) OVLog::log(OVLogLevelError, "%@", detail);
  ovu_setError(error, kOVCryptoErrorDomain, kOVCryptoErrorIdentity,
               detail.empty() ? what : what + ": " + detail);
  return false;
}

// The store holds the identity as PEM rather than PKCS#12, but its making fails the same ways
// and is reported in the same words.
constexpr const char* kCreationFailed = "Error creating pkcs12";
constexpr const char* kEncodingFailed = "Error turning pkcs into der";

// The identity file's text: the private key, then the certificate; empty when either cannot be
// encoded.
OVSecretString pemOfIdentity(X509* certificate, EVP_PKEY* privateKey) {
  OVSecretString pem = ovu_privateKeyPEM(privateKey);
  const std::string certificatePEM = ovu_certificatePEM(certificate);
  if (pem.empty() || certificatePEM.empty()) return {};
  pem.append(certificatePEM);
  return pem;
}

// The folder may predate us with looser permissions; it holds a private key. A link in its
// place would put the key wherever the link points, and loosen or tighten a folder there.
bool prepareKeyStoreFolder(const std::filesystem::path& folder, OVError* error) {
  return ovu_makePrivateFolder(folder, OVFolderLink::Refuse, error);
}

// "<bytes> <checksum>" of the identity file's text `pem`, as its checksum file holds it.
std::string checksumLine(std::string_view pem) {
  return std::to_string(pem.size()) + ' ' + ovu_checksumText(ovu_checksum(pem)) + '\n';
}

bool checksumAgrees(const OVSettings& settings, std::string_view pem) {
  constexpr size_t kLargestChecksumFile = 64;
  std::optional<std::string> kept =
      ovu_readFile(OVLSecIdentity::checksumFile(settings), kLargestChecksumFile);
  return kept && *kept == checksumLine(pem);
}

// A checksum that cannot be written costs only one decoding of the identity at the next start,
// so its failure fails nothing.
void keepChecksum(const OVSettings& settings, std::string_view pem) {
  OVError error;
  if (!ovu_writeFileAtomically(OVLSecIdentity::checksumFile(settings), checksumLine(pem),
                               kOVPrivateFileMode, &error)) {
    OVLog::log(OVLogLevelWarning, "The client identity's checksum is not kept: %@", error);
  }
}

bool isLinkedKeyStore(const OVSettings& settings) {
  std::optional<OVFileStatus> status = ovu_fileStatus(settings.keyStoreFolder);
  if (!status || !status->symbolicLink) return false;
  OVLog::log(OVLogLevelError, "The key store %@ is a symbolic link and is not used",
             settings.keyStoreFolder);
  return true;
}

}  // namespace

std::filesystem::path OVLSecIdentity::identityFile(const OVSettings& settings) {
  if (settings.keyStoreFolder.empty()) return {};
  return ovu_joinPath(settings.keyStoreFolder, {kOVClientIdentityFile.name});
}

std::filesystem::path OVLSecIdentity::checksumFile(const OVSettings& settings) {
  if (settings.keyStoreFolder.empty()) return {};
  return settings.keyStoreFolder / kOVClientIdentityChecksumFile.name;
}

OVX509Ptr OVLSecIdentity::decodeCert(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  const unsigned char* cursor = der.data();
  OVX509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  ERR_clear_error();
  return certificate;
}

OVLSecIdentity::OVLSecIdentity(OVX509Ptr certificate, OVPKeyPtr privateKey)
    : certificate_(std::move(certificate)), privateKey_(std::move(privateKey)) {}

std::shared_ptr<OVLSecIdentity> OVLSecIdentity::initWithCert(OVX509Ptr certificate,
                                                             OVPKeyPtr privateKey,
                                                             const OVSettings& settings,
                                                             OVError* error) {
  auto identity = std::make_shared<OVLSecIdentity>(std::move(certificate), std::move(privateKey));
  if (!identity->createIdentityFromOpenSSL(settings, error)) return nullptr;
  return identity;
}

bool OVLSecIdentity::createIdentityFromOpenSSL(const OVSettings& settings, OVError* error) {
  ERR_clear_error();
  if (!isConfigured()) return failIdentity(error, kCreationFailed, "no certificate or key");
  if (X509_check_private_key(certificate_.get(), privateKey_.get()) != 1) {
    return failIdentity(error, kCreationFailed, "the key does not match the certificate");
  }
  std::filesystem::path file = identityFile(settings);
  if (file.empty()) return failIdentity(error, "Error storing identity: no key store folder");
  const OVSecretString pem = pemOfIdentity(certificate_.get(), privateKey_.get());
  if (pem.empty()) {
    return failIdentity(error, kEncodingFailed, "the identity cannot be written as PEM");
  }
  OVError writeError;
  if (!prepareKeyStoreFolder(settings.keyStoreFolder, &writeError) ||
      !ovu_writeFileAtomically(file, pem.str(), kOVPrivateFileMode, &writeError)) {
    ovu_setError(error, kOVCryptoErrorDomain, kOVCryptoErrorIdentity,
                 "Error storing identity in " + file.string(),
                 std::make_shared<OVError>(writeError));
    OVLog::log(OVLogLevelError, "Error storing identity: %@", writeError);
    return false;
  }
  keepChecksum(settings, pem.str());
  return true;
}

std::shared_ptr<OVLSecIdentity> OVLSecIdentity::loadIdentityFromKeyChain(
    const OVSettings& settings) {
  auto unconfigured = std::make_shared<OVLSecIdentity>();
  std::filesystem::path file = identityFile(settings);
  if (file.empty() || isLinkedKeyStore(settings)) return unconfigured;
  OVError readError;
  std::optional<std::string> content = ovu_readFile(file, kLargestIdentityFile, &readError);
  if (!content) {
    if (readError.code != ENOENT) {
      OVLog::log(OVLogLevelError, "Cannot read the client identity: %@", readError);
    }
    return unconfigured;
  }
  OVSecretString pem(std::move(*content));

  ERR_clear_error();
  OVBIOPtr keyBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  OVBIOPtr certificateBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!keyBio || !certificateBio) return unconfigured;
  OVPKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassphrase, nullptr));
  OVX509Ptr certificate(
      PEM_read_bio_X509(certificateBio.get(), nullptr, refusePassphrase, nullptr));
  if (!key || !certificate) {
    failIdentity(nullptr, "The client identity in " + file.string() + " is damaged");
    return unconfigured;
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    failIdentity(nullptr, "The client identity in " + file.string() +
                              " holds a key that does not match its certificate");
    return unconfigured;
  }
  if (!checksumAgrees(settings, pem.str())) keepChecksum(settings, pem.str());
  return std::make_shared<OVLSecIdentity>(std::move(certificate), std::move(key));
}

bool OVLSecIdentity::isInKeyChain(const OVSettings& settings) {
  std::filesystem::path file = identityFile(settings);
  if (file.empty()) return false;
  std::optional<OVFileStatus> folder = ovu_fileStatus(settings.keyStoreFolder);
  if (!folder || folder->symbolicLink) return false;
  return ovu_fileStatus(file).has_value();
}

bool OVLSecIdentity::isSoundInKeyChain(const OVSettings& settings) {
  if (!isInKeyChain(settings)) return false;
  std::optional<std::string> content = ovu_readFile(identityFile(settings), kLargestIdentityFile);
  if (!content) return false;
  const OVSecretString pem(std::move(*content));
  return checksumAgrees(settings, pem.str());
}

void OVLSecIdentity::deleteIdentityFromKeyChain(const OVSettings& settings) {
  std::filesystem::path file = identityFile(settings);
  if (file.empty() || isLinkedKeyStore(settings)) return;
  OVError error;
  long status = ovu_removeFile(file, &error) ? 0 : error.code;
  // Without its identity the checksum vouches for nothing; a store that never had one is fine.
  (void)ovu_removeFile(checksumFile(settings));
  OVLog::log(OVLogLevelInfo, "Delete identity(%@): %@", status,
             std::strerror(static_cast<int>(status)));
}

std::optional<std::string> OVLSecIdentity::sign(std::span<const uint8_t> data) const {
  std::optional<std::vector<uint8_t>> signature =
      ovu_signDetachedCMS(certificate_.get(), privateKey_.get(), data);
  if (!signature) return std::nullopt;
  return ovu_base64Encode(*signature);
}

void OVLSecIdentity::printCert() const {
  if (!certificate_) return;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate_.get());
  if (serial == nullptr || ASN1_STRING_length(serial) <= 0) return;
  OVLog::log(OVLogLevelDebug, "Cert serial : %@", int{ASN1_STRING_get0_data(serial)[0]});
}
