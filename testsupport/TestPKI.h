#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A throw-away public-key infrastructure made with OpenSSL when a test starts: a CA for the
// management server with a server certificate for 127.0.0.1 and localhost, a CA for devices,
// and a rogue CA whose server certificate no client should accept. Everything is written as
// PEM files into the given folder.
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
  // Issued by the server CA for 127.0.0.1 and localhost.
  const Credential& server() const { return server_; }
  // Issued by the rogue CA for 127.0.0.1 and localhost.
  const Credential& rogueServer() const { return rogueServer_; }
  // Issued by the server CA for another host name only.
  const Credential& otherHostServer() const { return otherHostServer_; }

  // A client certificate with a fresh key, issued by the device CA.
  Credential issueClientCredential(const std::string& commonName);
  // Signs a DER certificate request with the device CA; answers the DER certificate.
  std::vector<unsigned char> signRequest(const std::vector<unsigned char>& derRequest,
                                         int validDays = 365);

 private:
  Credential makeCA(const std::string& name);
  Credential issue(const Credential& issuer, const std::string& name,
                   const std::vector<std::string>& hostNames, bool clientUse);

  std::filesystem::path folder_;
  Credential serverCA_;
  Credential deviceCA_;
  Credential rogueCA_;
  Credential server_;
  Credential rogueServer_;
  Credential otherHostServer_;
  long nextSerial_ = 1000;
};
