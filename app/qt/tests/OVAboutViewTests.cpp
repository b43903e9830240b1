/*
 * Checks the About window as a user meets it: the version, server and user it shows, when
 * Uninstall is offered, the order of its callbacks and how the keyboard closes it. The first test
 * gathers its facts from a plist and stored defaults in a test home, while the other two start
 * from default facts. Each test calls ovu_testApplication() before it makes a widget, since Qt
 * widgets need an application object.
 */
#include "app/qt/OVAboutView.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "app/qt/tests/OVWidgetTestSupport.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/OVTestHome.h"

namespace {

TEST(OVAboutViewTests, ShowsTheVersionServerAndUserAndUninstallOnlyWhenItCan) {
  ovu_testApplication();
  OVTestHome home;
  // The version label joins two of these keys: 1.0.0 and 7 come out as "v.1.0.0 (7)". The file
  // must be written before the facts are gathered below.
  std::ofstream(home.settings().mainBundleFolder / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      << "<key>CFBundleIdentifier</key><string>com.orvane.tidewell</string>"
      << "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
      << "<key>CFBundleVersion</key><string>7</string></dict></plist>\n";
  OVUserDefaults defaults = OVUserDefaults::standardUserDefaults(home.settings());
  ASSERT_TRUE(defaults.setObject("ServerName", OVPlistValue(std::string("mdm.example.com"))));
  for (const bool withUser : {true, false}) {
    SCOPED_TRACE(withUser ? "with a user" : "without a user");
    // The markup in the name shows whether it is drawn literally: the label must return the tags
    // unchanged and be in plain-text format. The empty name of the second round replaces the first
    // one and must hide both user labels.
    ASSERT_TRUE(defaults.setObject("RegisteredUserName",
                                   OVPlistValue(std::string(withUser ? "<i>al</i>" : ""))));
    const OVAboutFacts facts = OVAboutFacts::current(home.settings(), withUser);
    auto* about = new OVAboutView(facts);
    about->show();
    EXPECT_EQ(about->versionLabel()->text(), "v.1.0.0 (7)");
    EXPECT_EQ(about->serverUrlLabel()->text(), "mdm.example.com");
    // isVisible() is true only for a child of a window that is itself shown, so these checks have
    // to follow show().
    EXPECT_EQ(about->usernameLabel()->isVisible(), withUser);
    EXPECT_EQ(about->username()->isVisible(), withUser);
    EXPECT_EQ(about->usernameLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(about->uninstallButton()->isVisible(), withUser);
    if (withUser) {
      EXPECT_EQ(about->usernameLabel()->text(), "<i>al</i>");
      ovu_saveScreenshot(about, "about");
    }
    about->close();
  }
}

TEST(OVAboutViewTests, UninstallClosesTheWindowFirstThenAsksForTheRetire) {
  ovu_testApplication();
  OVAboutFacts facts;
  facts.canUninstall = true;
  auto* about = new OVAboutView(facts);
  // Both callbacks append to one list, so the comparison checks their order and that each ran
  // exactly once.
  std::vector<std::string> events;
  about->onClose([&] { events.push_back("closed"); });
  about->onUninstall([&] { events.push_back("uninstall"); });
  about->show();
  QTest::mouseClick(about->uninstallButton(), Qt::LeftButton);
  EXPECT_EQ(events, (std::vector<std::string>{"closed", "uninstall"}));
}

// Before enrolment About holds only the version, yet its title fits beside the window manager's
// icon and buttons; the keyboard is on Close, and Escape or Return closes the window.
TEST(OVAboutViewTests, TheTitleFitsAndTheKeyboardClosesTheWindow) {
  ovu_testApplication();
  for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
    SCOPED_TRACE(key == Qt::Key_Escape ? "Escape" : "Return");
    auto* about = new OVAboutView(OVAboutFacts{});
    bool closed = false;
    about->onClose([&] { closed = true; });
    about->show();
    about->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(about));
    QFont titleBarFont = QGuiApplication::font();
    titleBarFont.setBold(true);
    // An icon and three buttons of a common title bar, with their gaps.
    EXPECT_GE(about->width(),
              QFontMetrics(titleBarFont).horizontalAdvance(about->windowTitle()) + 144);
    if (key == Qt::Key_Escape) ovu_saveScreenshot(about, "about-before-enrolment");
    EXPECT_EQ(about->focusWidget(), about->closeButton());
    QTest::keyClick(about->focusWidget(), key);
    EXPECT_TRUE(closed);
    // Reading the view after the close relies on it not being destroyed within the key event.
    EXPECT_FALSE(about->isVisible());
  }
}

}  // namespace
