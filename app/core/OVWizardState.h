#pragma once

// The registration wizard's state: which pages it shows. The numbers are the ones its log lines
// print.
enum class OVWizardState : unsigned {
  // The server address and user name page.
  ServerAndUsername = 0,
  // The credentials, in the wizard's own form.
  NativeCredentials = 1,
  // The credentials, through the web login.
  WebLogin = 2,
  // The registered page (and the app store page).
  Registered = 3,
};

// True in the two states that ask for credentials.
constexpr bool ovu_asksForCredentials(OVWizardState state) {
  return state == OVWizardState::NativeCredentials || state == OVWizardState::WebLogin;
}
