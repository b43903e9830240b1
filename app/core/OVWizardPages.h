#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "enrolment/OVRegistrationAuthInfo.h"

// What each page of the registration wizard shows and accepts, as plain data: the wizard keeps
// these up to date, the views draw them and write the user's typing back into the text fields.

// How the credentials page lays out its fields.
enum class OVPasswordFieldLayout : unsigned {
  Password = 0,
  PIN = 1,
  PasswordAndPIN = 2,
};

// `text` without leading and trailing white space and line ends.
std::string ovu_trimmedFieldText(const std::string& text);

// A line of a page: an error (red), a status or plain information.
struct OVPageMessage {
  enum Kind { Info, Status, Error };
  Kind kind = Info;
  std::string text;
  bool operator==(const OVPageMessage&) const = default;
};

// Page 0, upper strip: the server address and user name entry.
struct OVServerUsernamePage {
  bool hidden = false;  // in silent enrolment
  bool serverFieldShown = true;
  std::string serverAddressText;
  std::string usernameText;
  enum Focus { UsernameField, ServerAddressField } focus = UsernameField;

  // The trimmed server address; nothing when that leaves nothing.
  std::optional<std::string> serverAddress() const;
  // The trimmed user name, possibly empty.
  std::string username() const;
  void reset();
};

// Page 1, upper strip: the server and user name as read-only lines, or for a registered device
// the registered server alone.
struct OVUsernamePage {
  bool registered = false;
  std::string serverLine;    // "Server: <server>", or a single blank without one
  std::string usernameLine;  // "Username: <name>"; kept when there is no name
  // "Check-in server: <host[:port] of the check-in URL>": named apart from the server typed,
  // which is the enrolment's and may differ.
  std::string registeredServerLine;

  static constexpr const char* kServerCaption = "Server: ";
  static constexpr const char* kCheckinServerCaption = "Check-in server: ";
  static constexpr const char* kUsernameCaption = "Username: ";

  // The line for `value` after `caption`, or a single blank without a value.
  static std::string line(const char* caption, const std::optional<std::string>& value);
};

// Page 1, lower strip: the credentials.
struct OVPasswordPage {
  OVPasswordFieldLayout layout = OVPasswordFieldLayout::Password;
  std::string passwordText;
  std::string pinText;
  bool passwordFieldShown = true;
  bool pinFieldShown = false;
  std::string passwordPlaceholder = "Password";
  std::string pinPlaceholder = "PIN";
  bool fieldsEnabled = true;
  bool busy = false;
  std::optional<OVPageMessage> message;

  // Lays the fields out for `layout`, shown and enabled; a value outside the enumeration leaves
  // them as they are.
  void setPasswordAndOrPIN(OVPasswordFieldLayout layout);
  // The trimmed password; nothing with the PIN-only layout, whose single field holds the PIN.
  std::optional<std::string> password() const;
  // The trimmed PIN: the single field's text with the PIN-only layout, else the PIN field's.
  std::string pin() const;
  // Busy hides the fields behind the spinner; not busy shows the fields of the layout again.
  void showBusy(bool busy);
  // Empty fields, no message, fields enabled, spinner stopped.
  void reset();
};

// Page 0, lower strip: the spinner and messages under the server page.
struct OVMessageSpinnerPage {
  bool busy = false;
  std::optional<OVPageMessage> message;

  void showBusy(bool busy);
  // Stops the spinner and shows `text` as an error.
  void displayErrorMessage(const std::string& text);
};

// The Back and Next buttons.
struct OVButtonPanel {
  bool shown = true;
  bool backShown = false;
  bool backEnabled = false;
  bool nextShown = true;
  bool nextEnabled = false;
  std::string nextTitle = "Next";
};

// The licence overlay, shown over the wizard until the user agrees.
struct OVEulaPage {
  bool shown = false;
  bool dontShowAgain = false;
  static constexpr const char* kAgreeButton = "IAgree";
};

// The field layout for the credentials the server asks for: the password alone unless the
// native form asks for the PIN (mode 2) or both (mode 3).
OVPasswordFieldLayout ovu_passwordFieldLayout(
    const std::optional<OVRegistrationAuthInfo>& authInfo);

// Whether Next may send the credentials of `page` for the authentication mode `authMethod`:
// mode 1 needs a password, 2 a PIN, 3 both; any other mode never.
bool ovu_credentialsNextEnabled(int32_t authMethod, const OVPasswordPage& page);
