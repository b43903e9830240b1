/*
 * Exercises the wizard's page models as plain data, with no window: texts and flags are set
 * directly, and the trimmed values, visible fields and enabled state are read back. The
 * authentication mode picks a field layout, the layout decides whether the password field holds a
 * password or a PIN, and the Next check reads the page through that layout. A layout therefore has
 * to be set before the fields' values mean anything.
 */
#include "app/core/OVWizardPages.h"

#include <gtest/gtest.h>

namespace {

TEST(OVWizardPagesTests, ServerPageTrimsItsFields) {
  OVServerUsernamePage page;
  // A field of nothing but white space counts as no server address, whereas an empty user name
  // comes back as empty text.
  page.serverAddressText = " \t\n ";
  page.usernameText = "  alice@example.com\n";
  EXPECT_EQ(page.serverAddress(), std::nullopt);
  EXPECT_EQ(page.username(), "alice@example.com");
  page.serverAddressText = " mdm.example.com ";
  EXPECT_EQ(page.serverAddress(), "mdm.example.com");
  page.reset();
  EXPECT_EQ(page.serverAddress(), std::nullopt);
  EXPECT_EQ(page.username(), "");
}

TEST(OVWizardPagesTests, UsernameLinesCarryTheirCaptionOrABlank) {
  EXPECT_EQ(OVUsernamePage::line(OVUsernamePage::kServerCaption, "mdm.example.com"),
            "Server: mdm.example.com");
  // An absent or empty value gives a single blank instead of a caption with nothing after it.
  EXPECT_EQ(OVUsernamePage::line(OVUsernamePage::kServerCaption, std::nullopt), " ");
  EXPECT_EQ(OVUsernamePage::line(OVUsernamePage::kServerCaption, ""), " ");
}

TEST(OVWizardPagesTests, FieldLayoutsDecideWhatThePasswordAndPINAre) {
  struct Case {
    OVPasswordFieldLayout layout;
    bool pinShown;
    const char* passwordPlaceholder;
    std::optional<std::string> password;
    std::string pin;
  };
  // In the PIN layout the one visible field is the password field, so pin() gives "secret" from
  // it, password() is absent and the "4321" in pinText is ignored. In the Password layout pin()
  // still reads pinText although its field is hidden.
  const Case cases[] = {
      {OVPasswordFieldLayout::Password, false, "Password", "secret", "4321"},
      {OVPasswordFieldLayout::PIN, false, "PIN", std::nullopt, "secret"},
      {OVPasswordFieldLayout::PasswordAndPIN, true, "Password", "secret", "4321"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.layout));
    OVPasswordPage page;
    page.passwordText = " secret ";
    page.pinText = "4321\n";
    // Starts disabled to show that choosing a layout enables the fields again.
    page.fieldsEnabled = false;
    page.setPasswordAndOrPIN(c.layout);
    EXPECT_TRUE(page.passwordFieldShown);
    EXPECT_TRUE(page.fieldsEnabled);
    EXPECT_EQ(page.pinFieldShown, c.pinShown);
    EXPECT_EQ(page.passwordPlaceholder, c.passwordPlaceholder);
    EXPECT_EQ(page.password(), c.password);
    EXPECT_EQ(page.pin(), c.pin);

    // Busy hides the fields; afterwards exactly the layout's fields come back.
    page.showBusy(true);
    EXPECT_FALSE(page.passwordFieldShown || page.pinFieldShown);
    page.showBusy(false);
    EXPECT_TRUE(page.passwordFieldShown);
    EXPECT_EQ(page.pinFieldShown, c.pinShown);
  }

  OVPasswordPage page;
  page.setPasswordAndOrPIN(OVPasswordFieldLayout::PasswordAndPIN);
  page.fieldsEnabled = false;
  // 7 is no known layout, so the call must change nothing: the fields stay disabled and the
  // earlier layout stays in force.
  page.setPasswordAndOrPIN(static_cast<OVPasswordFieldLayout>(7));
  EXPECT_FALSE(page.fieldsEnabled);
  EXPECT_EQ(page.layout, OVPasswordFieldLayout::PasswordAndPIN);
  EXPECT_TRUE(page.pinFieldShown);
}

TEST(OVWizardPagesTests, ResetClearsTheCredentialsPage) {
  OVPasswordPage page;
  page.passwordText = "secret";
  page.pinText = "1";
  page.fieldsEnabled = false;
  page.message = OVPageMessage{OVPageMessage::Error, "wrong"};
  // Busy hides the fields, so the reset has to bring the password field back as well as clear the
  // flag.
  page.showBusy(true);
  page.reset();
  EXPECT_EQ(page.passwordText, "");
  EXPECT_EQ(page.pinText, "");
  EXPECT_TRUE(page.fieldsEnabled);
  EXPECT_FALSE(page.busy);
  EXPECT_FALSE(page.message.has_value());
  EXPECT_TRUE(page.passwordFieldShown);
}

TEST(OVWizardPagesTests, LayoutFollowsTheNativeAuthMode) {
  using Info = OVRegistrationAuthInfo;
  EXPECT_EQ(ovu_passwordFieldLayout(std::nullopt), OVPasswordFieldLayout::Password);
  EXPECT_EQ(ovu_passwordFieldLayout(Info::authInfoWithWebAuthURL("https://login.example")),
            OVPasswordFieldLayout::Password);
  // With false as the first argument, the PIN mode that follows has no effect on the layout.
  EXPECT_EQ(ovu_passwordFieldLayout(Info(false, std::nullopt, Info::kAuthModePin)),
            OVPasswordFieldLayout::Password);
  EXPECT_EQ(ovu_passwordFieldLayout(Info::authInfoWithAuthMode(Info::kAuthModePassword)),
            OVPasswordFieldLayout::Password);
  EXPECT_EQ(ovu_passwordFieldLayout(Info::authInfoWithAuthMode(Info::kAuthModePin)),
            OVPasswordFieldLayout::PIN);
  EXPECT_EQ(ovu_passwordFieldLayout(Info::authInfoWithAuthMode(Info::kAuthModePinAndPassword)),
            OVPasswordFieldLayout::PasswordAndPIN);
  // A mode outside the known ones falls back to the plain password field.
  EXPECT_EQ(ovu_passwordFieldLayout(Info::authInfoWithAuthMode(4)),
            OVPasswordFieldLayout::Password);
}

TEST(OVWizardPagesTests, NextNeedsWhatTheAuthModeAsksFor) {
  struct Case {
    int32_t mode;
    const char* password;
    const char* pin;
    bool enabled;
  };
  // A blank password counts as missing, so mode 1 with " " stays disabled. Modes 0 and 4 stay
  // disabled even with both fields filled, although the layout for mode 4 falls back to Password.
  const Case cases[] = {
      {1, "pw", "", true},  {1, " ", "1", false},  {2, "", "1", true},
      {2, "pw", "", false}, {3, "pw", "1", true},  {3, "pw", "", false},
      {3, "", "1", false},  {4, "pw", "1", false}, {0, "pw", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " '" << c.password << "' '" << c.pin << "'");
    OVPasswordPage page;
    page.setPasswordAndOrPIN(c.mode == 2 ? OVPasswordFieldLayout::PIN
                                         : OVPasswordFieldLayout::PasswordAndPIN);
    // In mode 2 the PIN is typed into the password field. For {2, "pw", ""} the page therefore
    // gets an empty field and "pw" is not entered at all.
    page.passwordText = c.mode == 2 ? c.pin : c.password;
    page.pinText = c.pin;
    EXPECT_EQ(ovu_credentialsNextEnabled(c.mode, page), c.enabled);
  }
}

}  // namespace
