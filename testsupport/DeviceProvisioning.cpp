/*
 * Puts a test device into the enrolled state directly, without exchanging messages with a server.
 * Provisioning issues a client credential, makes an identity of it, wraps that in a registration
 * record and ends in the finishing step, which can also be called alone with a record made
 * elsewhere. The app store certificate and the silent registration file are separate helpers. Most
 * failures surface as exceptions, while the silent registration writer reports them by its result.
 */
#include "testsupport/DeviceProvisioning.h"

#include <openssl/pem.h>

#include <ctime>
#include <stdexcept>

#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVRegistrationModel.h"

namespace {

OVX509Ptr readCertificate(const std::filesystem::path& file) {
  // A file that cannot be opened and one without a PEM certificate both give null, with no
  // exception here.
  OVBIOPtr in(BIO_new_file(file.c_str(), "r"));
  return OVX509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

OVPKeyPtr readPrivateKey(const std::filesystem::path& file) {
  OVBIOPtr in(BIO_new_file(file.c_str(), "r"));
  // No passphrase callback is given, so OpenSSL's default one would prompt for an encrypted key;
  // the key file is expected to be unencrypted.
  return OVPKeyPtr(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

void createFolder(const std::filesystem::path& folder) {
  OVError error;
  if (!ovu_createDirectory(folder, kOVPrivateFolderMode, &error)) {
    throw std::runtime_error("provisioning: " + ovu_errorText(error));
  }
}

}  // namespace

void ovTestProvisionDevice(OVSettings& settings, TestPKI& pki, const std::string& checkinURL,
                           const std::string& commonName, const std::string& scriptResultsURL) {
  settings.caBundle = pki.serverCA();

  const TestPKI::Credential credential = pki.issueClientCredential(commonName);
  OVError error;
  std::shared_ptr<OVLSecIdentity> identity =
      OVLSecIdentity::initWithCert(readCertificate(credential.certificate),
                                   readPrivateKey(credential.privateKey), settings, &error);
  if (!identity) throw std::runtime_error("provisioning: " + ovu_errorText(error));

  // The answer carries just the URLs, because the identity is handed over beside it, so it is
  // built as a partial message.
  CertificateSigningRegistrationResponse_Builder answer =
      CertificateSigningRegistrationResponse::builder();
  answer.setCheckinUrl(checkinURL);
  if (!scriptResultsURL.empty()) answer.setScriptResultsUrl(scriptResultsURL);
  ovTestFinishEnrolment(settings, *OVRegistrationModel::initWithCertSigningResponse(
                                      *answer.buildPartial(), identity));
}

TestPKI::Credential ovTestInstallAppStoreCertificate(const OVSettings& settings, TestPKI& pki) {
  const TestPKI::Credential storeCA = pki.makeCA("AppStoreFrontCA");
  const TestPKI::Credential user = pki.issueSigner(storeCA, "store-user", "clientAuth");
  std::string pem;
  // The certificate goes first and the key after it, joined into one PEM text.
  for (const std::filesystem::path& part : {user.certificate, user.privateKey}) {
    std::optional<std::string> text = ovu_readFile(part, 1 << 20);
    if (!text) throw std::runtime_error("app store certificate: cannot read " + part.string());
    pem += *text;
  }
  createFolder(settings.keyStoreFolder);
  OVError error;
  // The file contains the private key, hence the private file mode.
  if (!ovu_writeFileAtomically(settings.keyStoreFolder / "appstore.pem", pem, kOVPrivateFileMode,
                               &error)) {
    throw std::runtime_error("app store certificate: " + ovu_errorText(error));
  }
  return storeCA;
}

void ovTestFinishEnrolment(const OVSettings& settings, const OVRegistrationModel& record) {
  createFolder(getClientDataDirectoryURL(settings));
  createFolder(getPackageCacheDirectoryURL(settings));
  // Two owners, each with the plain folder and its "tmp", for input and output: eight folders in
  // all.
  for (const char* owner : {"root", "user"}) {
    for (const std::optional<std::string>& subfolder :
         {std::optional<std::string>(), std::optional<std::string>("tmp")}) {
      createFolder(getScriptsInputDirectoryURL(settings, owner, subfolder));
      createFolder(getScriptsOutputDirectoryURL(settings, owner, subfolder));
    }
  }
  OVError error;
  // Saved last, so a failure to create a folder throws before a registration is written.
  if (!record.save(settings, &error)) {
    throw std::runtime_error("finishing the enrolment: " + ovu_errorText(error));
  }
}

bool ovTestWriteSilentRegistrationFile(const std::filesystem::path& file,
                                       const std::string& registrationURL, const std::string& token,
                                       mode_t mode) {
  // Each setting is a dictionary that holds it under "value", as managed preferences keep them.
  const auto setting = [](OVPlistValue value) {
    return OVPlistValue(OVPlistDictionary{{"value", std::move(value)}});
  };
  if (!ovu_createDirectory(file.parent_path(), kOVPrivateFolderMode)) return false;
  // The expiry is in seconds since the epoch: written at 1000000, it is 1003600.
  return ovu_writePropertyList(
      file,
      OVPlistValue(OVPlistDictionary{
          {"com.orvane.deskhand.silent.registration",
           OVPlistDictionary{
               {"TokenExpiresAt", setting(static_cast<int64_t>(std::time(nullptr) + 3600))},
               {"ClientRegistrationUrl", setting(registrationURL)},
               {"Token", setting(token)}}}}),
      mode);
}
