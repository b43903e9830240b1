#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/OVSettings.h"
#include "protocol/registration/RegistrationRoot.h"
#include "testsupport/LocalServer.h"
#include "testsupport/TestPKI.h"

// The enrolment side of the management server, for tests and the demo: a device enrols here
// before it has a client certificate, so this server, on a port of its own beside the check-in
// server, asks for none. It speaks the real enrolment messages:
//
//   enrolment capabilities  the account's scheme (password, PIN, both, or a web login), the terms
//                           of service when they are required, and the device-capabilities URL
//   device capabilities     a certificate-request profile with a fresh challenge
//   certificate signing     checks the credentials ("BAD_CREDENTIALS"), the acceptance of the
//                           terms (status 4 until then), the request's signature and challenge,
//                           and issues a client certificate from the test PKI's device CA,
//                           with the check-in URL
//
// and the pages a browser sees:
//
//   web login               a form (user name, password) whose accepted answer redirects to
//                           "orvane://login?uid=<user>&token=<one-time token>"
//   terms of service        the terms token posted as {"nonce": token} answers
//                           {"results": {"termsOfService": html}}, any other body {"errorMsg": ...}
//
// Scripted answers for a path (localServer().enqueue) come before the routes, for the answers a
// test wants broken. Every request is recorded, decoded.
class EnrolmentServer {
 public:
  static constexpr const char* kEnrollCapabilitiesPath = "/api/v2/Enrollment/enroll-capabilities";
  static constexpr const char* kDiscoveryPath = "/api/protocol/deskhand/v1/enroll-capabilities";
  static constexpr const char* kDeviceCapabilitiesPath = "/api/v2/Enrollment/device-capabilities";
  static constexpr const char* kCertificateSigningPath = "/api/v2/Enrollment/certificate-signing";
  static constexpr const char* kWebLoginPath = "/weblogin";
  static constexpr const char* kTermsPath = "/api/v2/Enrollment/terms-of-service";

  enum class Scheme { Password, Pin, PasswordAndPin, WebLogin };
  struct Account {
    std::string username;
    Scheme scheme = Scheme::Password;
    std::string password;
    std::string pin;
  };
  // What the certificate-signing answer carries once everything checks out.
  enum class IssuedCertificate { Signed, Undecodable, ForAnotherKey };

  struct Exchange {
    LocalServer::Request http;
    // Null when the body did not decode.
    std::shared_ptr<const RegistrationRequest> request;
  };

  // Check-ins of enrolled devices go to `checkinURL`. Credentials are checked with the
  // credential cipher key of `clientSettings`, as the client enciphers them.
  EnrolmentServer(TestPKI& pki, std::string checkinURL, const OVSettings& clientSettings);
  EnrolmentServer(const EnrolmentServer&) = delete;
  EnrolmentServer& operator=(const EnrolmentServer&) = delete;

  // "127.0.0.1:<port>", the server address a user enters.
  std::string serverAddress() const;
  std::string url(const std::string& path) const { return server_.url(path); }
  LocalServer& localServer() { return server_; }

  // The script-results URL the certificate-signing answer names; none unless set.
  void setScriptResultsURL(std::string url);

  void addAccount(Account account);
  // The token the web login of `username` ends with.
  std::string webLoginToken(const std::string& username) const;
  // Silent enrolment: the token of the managed-preferences file.
  void setSilentToken(std::string token);
  // The certificate-signing step answers status 4 with these until the terms are accepted.
  void requireTerms(std::string tosURL, std::string tosAuthToken);
  // Requires the terms as above, served as `html` at kTermsPath to a fresh terms token.
  void serveTerms(std::string html);
  void setIssuedCertificate(IssuedCertificate issued);
  // The cookie the certificate-signing answer hands the enrolled device; none by default.
  void setCookie(std::string cookie);
  // Every challenge a certificate-request profile carried so far.
  std::vector<std::string> challengesIssued() const;

  std::vector<Exchange> exchanges() const;
  // The requests received for `path`.
  std::vector<std::shared_ptr<const RegistrationRequest>> requests(const std::string& path) const;
  // Client certificates issued by the device CA so far.
  size_t certificatesIssued() const;

 private:
  LocalServer::Response answer(const LocalServer::Request& request);
  LocalServer::Response enrollCapabilities(const RegistrationRequest& request);
  LocalServer::Response webLogin(const LocalServer::Request& request);
  LocalServer::Response terms(const LocalServer::Request& request);
  LocalServer::Response deviceCapabilities(const RegistrationRequest& request);
  LocalServer::Response certificateSigning(const RegistrationRequest& request);
  bool credentialsValid(const RegistrationRequest_Credentials& credentials) const;
  // The DER certificate for `csr`; empty with `refusal` filled when the request is refused.
  std::vector<unsigned char> issue(const ovpb::Bytes& csr, std::string& refusal);

  TestPKI& pki_;
  std::string checkinURL_;
  std::string scriptResultsURL_;
  OVSettings cipherSettings_;
  LocalServer server_;

  mutable std::mutex mutex_;
  std::vector<Account> accounts_;
  std::map<std::string, std::string> webLoginTokens_;
  std::string silentToken_;
  std::string tosURL_;
  std::string tosAuthToken_;
  std::string termsHTML_;
  IssuedCertificate issued_ = IssuedCertificate::Signed;
  std::set<std::string> challenges_;
  std::vector<std::string> challengesIssued_;
  std::string cookie_;
  std::vector<Exchange> exchanges_;
  size_t certificatesIssued_ = 0;
};
