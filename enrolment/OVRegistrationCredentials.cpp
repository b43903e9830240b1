/*
 * Turns the sign-in values into a credentials message of one of three forms, tried in order:
 * silent enrolment, web login, enciphered fields. The first field that cannot be enciphered ends
 * the build, so no half-filled message is returned.
 */
#include "enrolment/OVRegistrationCredentials.h"

#include "foundation/crypto/OVStringCrypto.h"

namespace {

// The cipher text of `text`, or nothing with *error filled.
std::optional<std::string> enciphered(const std::string& text, const OVSettings& settings,
                                      OVError* error) {
  OVError failure;
  std::string cipherText = ovu_encryptToHex(text, settings, &failure);
  // Empty text is the cipher's sign of failure, so it is caught here for all three fields.
  if (cipherText.empty()) {
    if (error) *error = failure;
    return std::nullopt;
  }
  return cipherText;
}

}  // namespace

std::shared_ptr<const RegistrationRequest_Credentials> ovu_buildCredentials(
    const OVCredentialInputs& inputs, const OVSettings& settings, OVError* error) {
  // Leaves *error untouched, which lets a caller tell a missing user name from a cipher failure.
  if (!inputs.username || inputs.username->empty()) return nullptr;
  RegistrationRequest_Credentials_Builder builder = RegistrationRequest_Credentials::builder();
  if (inputs.isSilentRegistration) {
    builder.setUsername(*inputs.username);
    builder.setZeroTouchNonce(inputs.authData.value_or(""));
  } else if (inputs.authInfo && !inputs.authInfo->useNativeUI()) {
    builder.setUsername(*inputs.username);
    builder.setHybridNonce(inputs.authData.value_or(""));
  } else {
    std::optional<std::string> username = enciphered(*inputs.username, settings, error);
    if (!username) return nullptr;
    builder.setUsername(*username);
    // Tests presence, not emptiness: a present but empty password still goes through the cipher.
    if (inputs.authData) {
      std::optional<std::string> password = enciphered(*inputs.authData, settings, error);
      if (!password) return nullptr;
      builder.setPassword(*password);
    }
    if (inputs.pin) {
      std::optional<std::string> pin = enciphered(*inputs.pin, settings, error);
      if (!pin) return nullptr;
      builder.setPin(*pin);
    }
  }
  return builder.build();
}
