#include "app/qt/OVAboutView.h"

#include <gtest/gtest.h>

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
  std::ofstream(home.settings().mainBundleFolder / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      << "<key>CFBundleIdentifier</key><string>com.orvane.tidewell</string>"
      << "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
      << "<key>CFBundleVersion</key><string>7</string></dict></plist>\n";
  OVUserDefaults defaults = OVUserDefaults::standardUserDefaults(home.settings());
  ASSERT_TRUE(defaults.setObject("ServerName", OVPlistValue(std::string("mdm.example.com"))));
  for (const bool withUser : {true, false}) {
    SCOPED_TRACE(withUser ? "with a user" : "without a user");
    ASSERT_TRUE(defaults.setObject("RegisteredUserName",
                                   OVPlistValue(std::string(withUser ? "<i>al</i>" : ""))));
    const OVAboutFacts facts = OVAboutFacts::current(home.settings(), withUser);
    auto* about = new OVAboutView(facts);
    about->show();
    EXPECT_EQ(about->versionLabel()->text(), "v.1.0.0 (7)");
    EXPECT_EQ(about->serverUrlLabel()->text(), "mdm.example.com");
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
  std::vector<std::string> events;
  about->onClose([&] { events.push_back("closed"); });
  about->onUninstall([&] { events.push_back("uninstall"); });
  about->show();
  QTest::mouseClick(about->uninstallButton(), Qt::LeftButton);
  EXPECT_EQ(events, (std::vector<std::string>{"closed", "uninstall"}));
}

}  // namespace
