#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <openssl/types.h>

// A throw-away public-key infrastructure made with OpenSSL when a test starts: a CA for the
// management server with a server certificate for 127.0.0.1 and localhost, a CA for devices,
// a rogue CA whose server certificate no client should accept, and a script signing CA with the
// code-signing certificate that signs agent scripts. Everything is written as PEM files into
// the given folder.
class TestPKI {
 public:
  struct Credential {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path privateKey;   // PEM, unencrypted
  };

  explicit TestPKI(const std::filesystem::path& folder);

  const std::filesystem::path& serverCA() const { return serverCA_.certificate; }
  const std::filesystem::path& deviceCA() const { return deviceCA_.certificate; }
  const std::filesystem::path& rogueCA() const { return rogueCA_.certificate; }
  // The CA the management server configures as the script signing certificate.
  const Credential& scriptSigningCA() const { return scriptSigningCA_; }
  // Issued by the script signing CA, for code signing only.
  const Credential& scriptSigner() const { return scriptSigner_; }
  // The rogue CA with its key, to issue signers nobody should trust.
  const Credential& rogueAuthority() const { return rogueCA_; }
  // Issued by the server CA for 127.0.0.1 and localhost.
  const Credential& server() const { return server_; }
  // Issued by the rogue CA for 127.0.0.1 and localhost.
  const Credential& rogueServer() const { return rogueServer_; }
  // Issued by the server CA for another host name only.
  const Credential& otherHostServer() const { return otherHostServer_; }
  // Issued by the server CA for 127.0.0.1 and localhost, valid for a month that ended yesterday.
  const Credential& expiredServer() const { return expiredServer_; }

  // A client certificate with a fresh key, issued by the device CA.
  Credential issueClientCredential(const std::string& commonName);
  // Signs a DER certificate request with the device CA; answers the DER certificate.
  std::vector<unsigned char> signRequest(const std::vector<unsigned char>& derRequest,
                                         int validDays = 365);

  // A signing certificate with a fresh key issued by `issuer`, with the given extended key
  // usage ("codeSigning", "emailProtection", ...; empty for none).
  Credential issueSigner(const Credential& issuer, const std::string& commonName,
                         const std::string& extendedKeyUsage);
  // A CA issued by `issuer`, which may itself issue signers.
  Credential issueIntermediateCA(const Credential& issuer, const std::string& commonName);
  // A certificate that signs itself and is no CA.
  Credential makeSelfSigned(const std::string& commonName);
  // A root CA of its own named `name` (its common name), for the certificates of other services.
  Credential makeCA(const std::string& name);

 private:
  // Valid from `notBefore` to `notAfter` seconds from now.
  struct Validity {
    long notBefore = -3600;
    long notAfter = 60L * 60 * 24 * 365;
  };
  Credential issue(const Credential& issuer, const std::string& name,
                   const std::vector<std::string>& hostNames, bool clientUse, Validity validity);
  Credential issue(const Credential& issuer, const std::string& name,
                   const std::vector<std::string>& hostNames, bool clientUse) {
    return issue(issuer, name, hostNames, clientUse, Validity{});
  }
  // A certificate with a fresh key issued by `issuer`, with the extensions `addExtensions`
  // adds (given the new certificate and the issuer's).
  Credential issueBelow(const Credential& issuer, const std::string& commonName, int validDays,
                        const std::function<void(X509*, X509*)>& addExtensions);

  std::filesystem::path folder_;
  Credential serverCA_;
  Credential deviceCA_;
  Credential rogueCA_;
  Credential server_;
  Credential rogueServer_;
  Credential otherHostServer_;
  Credential expiredServer_;
  Credential scriptSigningCA_;
  Credential scriptSigner_;
  long nextSerial_ = 1000;
};
