/*
 * Plays the server side of an enrolment and records the protocol requests it receives. The
 * protocol paths share one handler, which decodes the body, records the exchange and passes it to
 * the step for its path; the web login and terms pages have their own handlers. State links the
 * steps: a challenge sent with a certificate-request profile must come back inside the signed
 * request, and web login and terms tokens are compared when they return. One non-recursive mutex
 * guards this state, so a method that locks it must not be called with it held.
 */
#include "testsupport/EnrolmentServer.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <exception>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/crypto/OVStringCrypto.h"

namespace {

// These values go unchanged into the certificate-request profile that deviceCapabilities builds.
constexpr int32_t kSignatureSHA256 = 4;
constexpr int32_t kKeyUsageSignatureAndEncipherment = 0xA0;
constexpr int32_t kKeyLength = 2048;

LocalServer::Options serverOnly(const TestPKI& pki) {
  LocalServer::Options options;
  options.identity = pki.server();
  return options;
}

// Each byte gives two digits, so 16 bytes make 32 characters. A failing generator throws, since
// the buffer starts as zeros and would otherwise yield a predictable token.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    throw std::runtime_error("enrolment server: no random bytes");
  }
  return ovu_upperHex(std::string_view(reinterpret_cast<const char*>(random.data()), bytes));
}

// The answer repeats the type of the request; callers add extensions or errors to the builder they
// get back.
RegistrationResponse_Builder answerOf(const RegistrationRequest& request, int32_t status) {
  RegistrationResponse_Builder builder = RegistrationResponse::builder();
  builder.setType(request.type()).setStatus(status);
  return builder;
}

// The refusal travels inside the message, as a failure status and one error, unlike the plain-text
// 400 for a body that does not decode.
LocalServer::Response refusal(const RegistrationRequest& request, const std::string& code,
                              const std::string& message) {
  return LocalServer::Response::protobuf(
      *answerOf(request, kOVResponseStatusFailure)
           .addErrors(
               Constants_Error::builder().setErrorType(1).setCode(code).setMessage(message).build())
           .build());
}

// WebLogin shares the password mode; enrollCapabilities sets it apart with a presentation mode and
// a login URL. The switch has no default, so compilers can warn about a scheme left out, and the
// last return covers a value outside the enumeration.
int32_t authenticationMode(EnrolmentServer::Scheme scheme) {
  switch (scheme) {
    case EnrolmentServer::Scheme::Pin:
      return kOVAuthenticationModePin;
    case EnrolmentServer::Scheme::PasswordAndPin:
      return kOVAuthenticationModePinAndPassword;
    case EnrolmentServer::Scheme::Password:
    case EnrolmentServer::Scheme::WebLogin:
      return kOVAuthenticationModePassword;
  }
  return kOVAuthenticationModePassword;
}

// The challenge password of a DER certificate request whose signature checks out; empty when
// it has none or does not check out.
std::string verifiedChallenge(const ovpb::Bytes& der) {
  // d2i_X509_REQ moves the pointer it is given past the bytes it read, so it needs a variable of
  // its own.
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
      d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size())), X509_REQ_free);
  if (!request) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_REQ_get_pubkey(request.get()),
                                                          EVP_PKEY_free);
  // The request is checked with the public key it carries, which shows that the sender holds the
  // matching private key.
  if (!key || X509_REQ_verify(request.get(), key.get()) != 1) return {};
  // The search begins after the given position, so -1 includes the first attribute.
  const int index = X509_REQ_get_attr_by_NID(request.get(), NID_pkcs9_challengePassword, -1);
  if (index < 0) return {};
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(request.get(), index), 0);
  if (value == nullptr || value->value.asn1_string == nullptr) return {};
  // The string still belongs to the request, so its bytes are copied out before the request is
  // freed on return.
  const ASN1_STRING* text = value->value.asn1_string;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(ASN1_STRING_length(text)));
}

std::vector<unsigned char> derOfCertificateFile(const std::filesystem::path& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "r"), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!certificate) throw std::runtime_error("enrolment server: cannot read " + file.string());
  // The first call only measures. The second writes and moves its pointer, which is why it gets
  // `out` as a separate variable.
  const int length = i2d_X509(certificate.get(), nullptr);
  std::vector<unsigned char> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(certificate.get(), &out);
  return der;
}

// Gives 0 to 15, or -1 for any other character, which lets formFields test an escape before it
// uses it. For 'b' the result is 11.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fields of an "application/x-www-form-urlencoded" body; a broken escape stays as it is.
std::map<std::string, std::string> formFields(const std::string& body) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out.push_back(' ');
      } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
                 hexDigit(text[i + 2]) >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the code of "/". The index moves on by two here and
        // by one more in the loop.
        out.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  std::string_view rest = body;
  while (!rest.empty()) {
    // Splitting comes before decoding, so an escaped "&" or "=" stays part of its value. From
    // "a=1&b=2" the first item is "a=1" and the rest becomes "b=2"; the last item leaves an empty
    // rest, which ends the loop.
    const std::string_view item = rest.substr(0, rest.find('&'));
    const size_t equals = item.find('=');
    if (equals != std::string_view::npos) {
      // When a name occurs twice, emplace keeps the first value. An item without "=" is dropped.
      fields.emplace(decode(item.substr(0, equals)), decode(item.substr(equals + 1)));
    }
    rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : std::string_view();
  }
  return fields;
}

// A space, code 32, becomes "%20". The bytes are taken as unsigned char because isalnum must not
// get a negative value, and so that the shift gives an index from 0 to 15.
std::string percentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// One pass over the input means that the "&" of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b".
std::string htmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// An empty message adds no paragraph. The input names "username" and "password" are the keys
// webLogin looks up, so both places must change together.
LocalServer::Response loginForm(const std::string& message) {
  std::string page =
      "<!DOCTYPE html><html><head><title>Sign in</title></head><body>"
      "<h1>Sign in to enrol this device</h1>";
  if (!message.empty()) page += "<p id=\"message\">" + htmlEscaped(message) + "</p>";
  page +=
      "<form method=\"post\" action=\"/weblogin\">"
      "<p><label>User name <input id=\"username\" name=\"username\"></label></p>"
      "<p><label>Password <input id=\"password\" name=\"password\" type=\"password\">"
      "</label></p>"
      "<p><button id=\"signin\" type=\"submit\">Sign in</button></p>"
      "</form></body></html>";
  return LocalServer::Response{200, "text/html; charset=utf-8", page, {}};
}

}  // namespace

EnrolmentServer::EnrolmentServer(TestPKI& pki, std::string checkinURL,
                                 const OVSettings& clientSettings)
    : pki_(pki), checkinURL_(std::move(checkinURL)), server_(serverOnly(pki)) {
  // Only the cipher key is taken over, since credentialsValid needs nothing else from the client's
  // settings.
  cipherSettings_.credentialCipherKeyHex = clientSettings.credentialCipherKeyHex;
  for (const char* path : {kEnrollCapabilitiesPath, kDiscoveryPath, kDeviceCapabilitiesPath,
                           kCertificateSigningPath}) {
    // The handler tells the four paths apart itself. The lambda holds `this`, so the object must
    // stay at its address.
    server_.route(path, [this](const LocalServer::Request& request) { return answer(request); });
  }
  server_.route(kWebLoginPath,
                [this](const LocalServer::Request& request) { return webLogin(request); });
  server_.route(kTermsPath, [this](const LocalServer::Request& request) { return terms(request); });
}

std::string EnrolmentServer::serverAddress() const {
  return "127.0.0.1:" + std::to_string(server_.port());
}

void EnrolmentServer::addAccount(Account account) {
  std::lock_guard lock(mutex_);
  if (account.scheme == Scheme::WebLogin) {
    // The token is made when the account is added, so a test can read it before anyone signs in.
    // Adding another web login of the same name replaces the token.
    webLoginTokens_[account.username] = "web-login-" + randomHex(16);
  }
  accounts_.push_back(std::move(account));
}

void EnrolmentServer::setCookie(std::string cookie) {
  std::lock_guard lock(mutex_);
  cookie_ = std::move(cookie);
}

std::vector<std::string> EnrolmentServer::challengesIssued() const {
  std::lock_guard lock(mutex_);
  // This list keeps challenges that have been used up, while `challenges_` loses them.
  return challengesIssued_;
}

std::string EnrolmentServer::webLoginToken(const std::string& username) const {
  std::lock_guard lock(mutex_);
  // An unknown name gives an empty string; operator[] would insert an entry and is not available
  // in a const method.
  auto found = webLoginTokens_.find(username);
  return found == webLoginTokens_.end() ? std::string() : found->second;
}

void EnrolmentServer::setScriptResultsURL(std::string url) {
  std::lock_guard lock(mutex_);
  scriptResultsURL_ = std::move(url);
}

// With an empty token, credentialsValid refuses every zero-touch nonce.
void EnrolmentServer::setSilentToken(std::string token) {
  std::lock_guard lock(mutex_);
  silentToken_ = std::move(token);
}

// A non-empty `tosURL` is what switches the requirement on, and an empty one switches it off
// again.
void EnrolmentServer::requireTerms(std::string tosURL, std::string tosAuthToken) {
  std::lock_guard lock(mutex_);
  tosURL_ = std::move(tosURL);
  tosAuthToken_ = std::move(tosAuthToken);
}

// Page, URL and token change under one lock, so a request sees them together. Each call makes a
// new token, and the one before it stops being accepted.
void EnrolmentServer::serveTerms(std::string html) {
  std::lock_guard lock(mutex_);
  termsHTML_ = std::move(html);
  tosURL_ = server_.url(kTermsPath);
  tosAuthToken_ = "terms-" + randomHex(16);
}

LocalServer::Response EnrolmentServer::webLogin(const LocalServer::Request& request) {
  if (request.method != "POST") return loginForm("");
  std::map<std::string, std::string> fields = formFields(request.body);
  // A missing field reads as an empty string. The reference stays valid when the password lookup
  // below inserts an entry, because std::map does not move its elements.
  const std::string& username = fields["username"];
  std::lock_guard lock(mutex_);
  for (const Account& account : accounts_) {
    if (account.scheme == Scheme::WebLogin && account.username == username &&
        account.password == fields["password"]) {
      // Both values are encoded, so the user "a b" gives "uid=a%20b" and an "&" in a name cannot
      // begin another parameter.
      return LocalServer::Response::redirect("orvane://login?uid=" + percentEncoded(username) +
                                             "&token=" + percentEncoded(webLoginTokens_[username]));
    }
  }
  return loginForm("The user name or password is wrong");
}

LocalServer::Response EnrolmentServer::terms(const LocalServer::Request& request) {
  // With exceptions switched off, a body that is not JSON gives a discarded value, which fails the
  // is_object test and so gets the error answer.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  nlohmann::json answer;
  if (body.is_object() && body.contains("nonce") && body["nonce"] == tosAuthToken_ &&
      !termsHTML_.empty()) {
    answer["results"]["termsOfService"] = termsHTML_;
  } else {
    answer["errorMsg"] = "The terms token is not valid";
  }
  // The HTTP status is 200 in both cases; the key in the body tells success from failure.
  return LocalServer::Response{200, "application/json", answer.dump(), {}};
}

// The choice stays in force for later requests until it is set again.
void EnrolmentServer::setIssuedCertificate(IssuedCertificate issued) {
  std::lock_guard lock(mutex_);
  issued_ = issued;
}

std::vector<EnrolmentServer::Exchange> EnrolmentServer::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

std::vector<std::shared_ptr<const RegistrationRequest>> EnrolmentServer::requests(
    const std::string& path) const {
  std::vector<std::shared_ptr<const RegistrationRequest>> found;
  // exchanges() takes the lock and returns a copy, so this method must not lock as well. A request
  // whose body did not decode appears in the result as null.
  for (const Exchange& exchange : exchanges()) {
    if (exchange.http.path == path) found.push_back(exchange.request);
  }
  return found;
}

size_t EnrolmentServer::certificatesIssued() const {
  std::lock_guard lock(mutex_);
  return certificatesIssued_;
}

LocalServer::Response EnrolmentServer::answer(const LocalServer::Request& http) {
  Exchange exchange{http, nullptr};
  try {
    exchange.request = http.message<RegistrationRequest>(RegistrationRoot::extensionRegistry());
  } catch (const std::exception&) {
    // Recorded without a message: the test sees that the body did not decode.
  }
  {
    // Recording comes before handling, so refused and undecodable requests are kept too. The lock
    // ends with this block because the steps below take the same mutex.
    std::lock_guard lock(mutex_);
    exchanges_.push_back(exchange);
  }
  if (!exchange.request) return LocalServer::Response{400, "text/plain", "not a request", {}};
  if (http.path == kDeviceCapabilitiesPath) return deviceCapabilities(*exchange.request);
  if (http.path == kCertificateSigningPath) return certificateSigning(*exchange.request);
  // Only the enrolment and discovery paths are left, and both get the same answer.
  return enrollCapabilities(*exchange.request);
}

LocalServer::Response EnrolmentServer::enrollCapabilities(const RegistrationRequest& request) {
  if (!request.hasExtension(AuthenticationSchemeRequest::request())) {
    return refusal(request, "MISSING_USERNAME", "No user name was given");
  }
  const std::string username =
      request.getExtension(AuthenticationSchemeRequest::request())->username();
  // Held until the return, because `account` points into the list and adding an account could move
  // its elements.
  std::lock_guard lock(mutex_);
  const Account* account = nullptr;
  for (const Account& candidate : accounts_) {
    if (candidate.username == username) account = &candidate;
  }
  if (account == nullptr) return refusal(request, "UNKNOWN_USER", "No such user");

  AuthenticationSchemeResponse_Builder scheme = AuthenticationSchemeResponse::builder();
  scheme.setAuthenticationMode(authenticationMode(account->scheme))
      .setPartialSignup(false)
      .setPinResetByUser(false);
  if (account->scheme == Scheme::WebLogin) {
    scheme.setPresentationMode(kOVPresentationModeWebLogin)
        .setRegistrationAuthUrl(server_.url(kWebLoginPath));
  }
  RegistrationResponse_Builder answer = answerOf(request, kOVResponseStatusSuccess);
  // The terms are announced here, while certificateSigning is the step that insists on their
  // acceptance.
  if (!tosURL_.empty()) {
    scheme.setTosEnabled(true);
    answer.setExtension(
        TOSResponse::response(),
        TOSResponse::builder().setTosUrl(tosURL_).setTosAuthToken(tosAuthToken_).build());
  }
  answer.setExtension(AuthenticationSchemeResponse::response(), scheme.build());
  answer.setExtension(DeviceRegistrationUrlResponse::response(),
                      DeviceRegistrationUrlResponse::builder()
                          .setUrl(server_.url(kDeviceCapabilitiesPath))
                          .build());
  return LocalServer::Response::protobuf(*answer.build());
}

LocalServer::Response EnrolmentServer::deviceCapabilities(const RegistrationRequest& request) {
  // Without a device part in the request, the subject name becomes "enrolled device".
  std::string serial = "device";
  if (request.hasExtension(DeviceRegistrationRequest::request())) {
    serial = request.getExtension(DeviceRegistrationRequest::request())->clientDeviceIdentifier();
  }
  const std::string challenge = randomHex(16);
  {
    std::lock_guard lock(mutex_);
    // Stored before the answer leaves, so the signing request that follows finds its challenge.
    // The set holds those still usable, the list all that were handed out.
    challenges_.insert(challenge);
    challengesIssued_.push_back(challenge);
  }
  auto profile =
      CertificateRequestProfile::builder()
          .setClientCertResponseUrl(server_.url(kCertificateSigningPath))
          .setSignatureAlgorithm(kSignatureSHA256)
          .setKeyUsage(kKeyUsageSignatureAndEncipherment)
          .addSubjectAttributes(
              Constants_KeyValuePair::builder().setKey("CN").setVal("enrolled " + serial).build())
          .setChallenge(challenge)
          .setKeyLength(kKeyLength)
          .build();
  return LocalServer::Response::protobuf(
      *answerOf(request, kOVResponseStatusSuccess)
           .setExtension(
               DeviceRegistrationResponse::response(),
               DeviceRegistrationResponse::builder().setCertificateRequestProfile(profile).build())
           .build());
}

// The caller must hold the mutex. The fields present choose the check: first a zero-touch nonce,
// then a hybrid nonce, then password and PIN.
bool EnrolmentServer::credentialsValid(const RegistrationRequest_Credentials& credentials) const {
  if (credentials.hasZeroTouchNonce()) {
    // Without the test for an empty token, an empty nonce would match when no token is set.
    return !silentToken_.empty() && credentials.zeroTouchNonce() == silentToken_;
  }
  if (credentials.hasHybridNonce()) {
    // Here the user name is looked up as sent, whereas the password and PIN check below expects it
    // enciphered.
    auto token = webLoginTokens_.find(credentials.username());
    return token != webLoginTokens_.end() && credentials.hybridNonce() == token->second;
  }
  // The stored values are enciphered and compared with the request, which is not deciphered. This
  // relies on equal text giving equal hex under the same settings.
  auto cipher = [this](const std::string& text) { return ovu_encryptToHex(text, cipherSettings_); };
  for (const Account& account : accounts_) {
    if (account.scheme == Scheme::WebLogin || cipher(account.username) != credentials.username()) {
      continue;
    }
    const bool password =
        credentials.hasPassword() && credentials.password() == cipher(account.password);
    const bool pin = credentials.hasPin() && credentials.pin() == cipher(account.pin);
    // The name has matched, so the scheme decides which secrets count: PasswordAndPin needs both,
    // and a PIN sent for a Password account has no effect.
    switch (account.scheme) {
      case Scheme::Password:
        return password;
      case Scheme::Pin:
        return pin;
      case Scheme::PasswordAndPin:
        return password && pin;
      // Not reached, as the loop skips such accounts above; it completes the switch.
      case Scheme::WebLogin:
        return false;
    }
  }
  return false;
}

// Takes the mutex itself, so certificateSigning releases it before the call.
std::vector<unsigned char> EnrolmentServer::issue(const ovpb::Bytes& csr, std::string& refusal) {
  const std::string challenge = verifiedChallenge(csr);
  std::lock_guard lock(mutex_);
  // An empty challenge stands for an unreadable request, a failed signature or a missing
  // attribute. The second test refuses a challenge that was not handed out or has already been
  // used.
  if (challenge.empty() || challenges_.count(challenge) == 0) {
    refusal = "The certificate request is not signed by its key or has no challenge of ours";
    return {};
  }
  switch (issued_) {
    // This case and the next return before the challenge is removed and the counter raised. Their
    // bytes are not empty, so the caller sends them as an issued certificate.
    case IssuedCertificate::Undecodable:
      return {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'};
    case IssuedCertificate::ForAnotherKey:
      return derOfCertificateFile(pki_.issueClientCredential("another-device").certificate);
    case IssuedCertificate::Signed:
      break;
  }
  std::vector<unsigned char> der =
      pki_.signRequest(std::vector<unsigned char>(csr.begin(), csr.end()));
  // A challenge serves one certificate.
  challenges_.erase(challenge);
  ++certificatesIssued_;
  return der;
}

LocalServer::Response EnrolmentServer::certificateSigning(const RegistrationRequest& request) {
  if (!request.hasExtension(DeviceRegistrationRequest::request()) ||
      !request.hasExtension(CertificateSigningRegistrationRequest::request())) {
    return refusal(request, "INVALID_REQUEST", "The request lacks the device or its request");
  }
  // The checks run in a fixed order, credentials, terms, then the certificate request, and the
  // first that fails decides the answer.
  auto registration = request.getExtension(DeviceRegistrationRequest::request());
  {
    std::lock_guard lock(mutex_);
    if (!credentialsValid(*registration->credentials())) {
      return refusal(request, "BAD_CREDENTIALS", "The user name or password is wrong");
    }
    // Checked before issue is called, so this answer leaves the challenge unused and the client
    // can repeat the request once the terms are accepted.
    if (!tosURL_.empty() && !registration->termsAccepted()) {
      return LocalServer::Response::protobuf(
          *answerOf(request, kOVResponseStatusTermsRequired)
               .setMessage("The terms of service must be accepted")
               .setExtension(
                   TOSResponse::response(),
                   TOSResponse::builder().setTosUrl(tosURL_).setTosAuthToken(tosAuthToken_).build())
               .build());
    }
  }
  std::string refused;
  std::vector<unsigned char> certificate =
      issue(request.getExtension(CertificateSigningRegistrationRequest::request())->csr(), refused);
  // An empty certificate is the sign of a refusal, and `refused` then holds the reason.
  if (certificate.empty()) return refusal(request, "INVALID_CSR", refused);
  std::string scriptResultsURL;
  std::string cookie;
  {
    // Both values are copied out, so the rest of the answer is built without the lock.
    std::lock_guard lock(mutex_);
    scriptResultsURL = scriptResultsURL_;
    cookie = cookie_;
  }
  CertificateSigningRegistrationResponse_Builder signing =
      CertificateSigningRegistrationResponse::builder();
  signing
      .setX509CertificateResponse(
          X509CertificateResponse::builder()
              .setStatus(kOVResponseStatusSuccess)
              .setX509Certificate(ovpb::Bytes(certificate.begin(), certificate.end()))
              .build())
      .setCheckinUrl(checkinURL_)
      .setWebAppStorefrontUrl(server_.url("/store"))
      .setClientId("client-" + registration->clientDeviceIdentifier());
  // A value that is not set is left out of the message and not sent as an empty string.
  if (!scriptResultsURL.empty()) signing.setScriptResultsUrl(scriptResultsURL);
  if (!cookie.empty()) signing.setCookie(cookie);
  // The outer status says that a certificate was issued, while the certificate part inside carries
  // the plain success status.
  return LocalServer::Response::protobuf(
      *answerOf(request, kOVResponseStatusCertificateIssued)
           .setExtension(CertificateSigningRegistrationResponse::response(), signing.build())
           .build());
}
