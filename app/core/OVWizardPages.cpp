/*
 * Turns typed text into the values the wizard works with, and keeps the credential fields in step
 * with their layout and the spinner. The layout is the shared state: it is chosen from what the
 * server asks for, decides which fields are shown, and tells password() and pin() which text to
 * read. Trimming happens at each read, so the stored text stays as typed.
 */
#include "app/core/OVWizardPages.h"

namespace {

// Only these ASCII characters are cut; a no-break space at either end stays part of the text.
constexpr const char* kFieldBlanks = " \t\r\n\v\f";

}  // namespace

std::string ovu_trimmedFieldText(const std::string& text) {
  const size_t first = text.find_first_not_of(kFieldBlanks);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(kFieldBlanks);
  // For " ab " first is 1 and last is 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, last - first + 1);
}

std::optional<std::string> OVServerUsernamePage::serverAddress() const {
  std::string trimmed = ovu_trimmedFieldText(serverAddressText);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string OVServerUsernamePage::username() const { return ovu_trimmedFieldText(usernameText); }

void OVServerUsernamePage::reset() {
  serverAddressText.clear();
  usernameText.clear();
}

std::string OVUsernamePage::line(const char* caption, const std::optional<std::string>& value) {
  // An empty value counts as none, so the caption never stands alone.
  if (!value || value->empty()) return " ";
  return caption + *value;
}

void OVPasswordPage::setPasswordAndOrPIN(OVPasswordFieldLayout newLayout) {
  // The enumeration is unsigned, so this one comparison catches every value outside it; 3 returns
  // before any field changes.
  if (newLayout > OVPasswordFieldLayout::PasswordAndPIN) return;
  layout = newLayout;
  passwordFieldShown = true;
  fieldsEnabled = true;
  // The PIN-only layout reuses the password field under another placeholder, which is why pin()
  // reads passwordText there.
  passwordPlaceholder = layout == OVPasswordFieldLayout::PIN ? "PIN" : "Password";
  pinFieldShown = layout == OVPasswordFieldLayout::PasswordAndPIN;
  pinPlaceholder = "PIN";
}

std::optional<std::string> OVPasswordPage::password() const {
  if (layout == OVPasswordFieldLayout::PIN) return std::nullopt;
  return ovu_trimmedFieldText(passwordText);
}

std::string OVPasswordPage::pin() const {
  return ovu_trimmedFieldText(layout == OVPasswordFieldLayout::PIN ? passwordText : pinText);
}

void OVPasswordPage::showBusy(bool nowBusy) {
  busy = nowBusy;
  if (busy) {
    passwordFieldShown = false;
    pinFieldShown = false;
  } else {
    // Applying the layout afresh brings back only the fields it has, and also enables them. The
    // typed text is untouched.
    setPasswordAndOrPIN(layout);
  }
}

void OVPasswordPage::reset() {
  passwordText.clear();
  pinText.clear();
  message.reset();
  fieldsEnabled = true;
  // The layout itself survives a reset. Fields hidden by the spinner need this call to be shown
  // again.
  if (busy) showBusy(false);
}

void OVMessageSpinnerPage::showBusy(bool nowBusy) {
  busy = nowBusy;
  // Starting the spinner drops the old message; stopping it leaves the message in place.
  if (busy) message.reset();
}

void OVMessageSpinnerPage::displayErrorMessage(const std::string& text) {
  busy = false;
  message = OVPageMessage{OVPageMessage::Error, text};
}

OVPasswordFieldLayout ovu_passwordFieldLayout(
    const std::optional<OVRegistrationAuthInfo>& authInfo) {
  if (!authInfo || !authInfo->useNativeUI()) return OVPasswordFieldLayout::Password;
  switch (authInfo->authMode()) {
    case OVRegistrationAuthInfo::kAuthModePin:
      return OVPasswordFieldLayout::PIN;
    case OVRegistrationAuthInfo::kAuthModePinAndPassword:
      return OVPasswordFieldLayout::PasswordAndPIN;
    default:
      return OVPasswordFieldLayout::Password;
  }
}

bool ovu_credentialsNextEnabled(int32_t authMethod, const OVPasswordPage& page) {
  // password() is absent with the PIN-only layout, which counts as empty here, so modes 1 and 3
  // cannot pass with that layout.
  const bool hasPassword = !page.password().value_or("").empty();
  const bool hasPIN = !page.pin().empty();
  switch (authMethod) {
    case OVRegistrationAuthInfo::kAuthModePassword:
      return hasPassword;
    case OVRegistrationAuthInfo::kAuthModePin:
      return hasPIN;
    case OVRegistrationAuthInfo::kAuthModePinAndPassword:
      return hasPassword && hasPIN;
    default:
      return false;
  }
}
