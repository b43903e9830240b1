#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/base/OVProtocolNumbers.h"

// How the management server wants the user to authenticate, as its enrolment-capabilities answer
// says: in the wizard's own fields (the password, the PIN or both, by `authMode`), or on a web
// login page (`useNativeUI` false, the page at `webAuthURL`). A plain value: the manager hands
// out copies.
class OVRegistrationAuthInfo {
 public:
  static constexpr int32_t kAuthModePassword = kOVAuthenticationModePassword;
  static constexpr int32_t kAuthModePin = kOVAuthenticationModePin;
  static constexpr int32_t kAuthModePinAndPassword = kOVAuthenticationModePinAndPassword;

  OVRegistrationAuthInfo(bool useNativeUI, std::optional<std::string> webAuthURL, int32_t authMode)
      : useNativeUI_(useNativeUI), webAuthURL_(std::move(webAuthURL)), authMode_(authMode) {}

  // A web login at `webAuthURL`; its token then stands for the password (mode 1).
  static OVRegistrationAuthInfo authInfoWithWebAuthURL(std::optional<std::string> webAuthURL) {
    return OVRegistrationAuthInfo(false, std::move(webAuthURL), kAuthModePassword);
  }
  // Native fields of `authMode`.
  static OVRegistrationAuthInfo authInfoWithAuthMode(int32_t authMode) {
    return OVRegistrationAuthInfo(true, std::nullopt, authMode);
  }

  bool useNativeUI() const { return useNativeUI_; }
  void setUseNativeUI(bool useNativeUI) { useNativeUI_ = useNativeUI; }
  const std::optional<std::string>& webAuthURL() const { return webAuthURL_; }
  void setWebAuthURL(std::optional<std::string> webAuthURL) { webAuthURL_ = std::move(webAuthURL); }
  int32_t authMode() const { return authMode_; }
  void setAuthMode(int32_t authMode) { authMode_ = authMode; }

  // Whether `secret` and `pin` (absent or empty meaning not given) are all that `authMode`
  // needs: the PIN for mode 2, both for mode 3, the secret for mode 1 and any mode the client
  // does not know.
  bool credentialsComplete(const std::optional<std::string>& secret,
                           const std::optional<std::string>& pin) const;

  bool operator==(const OVRegistrationAuthInfo& other) const = default;

 private:
  bool useNativeUI_;
  std::optional<std::string> webAuthURL_;
  int32_t authMode_;
};
