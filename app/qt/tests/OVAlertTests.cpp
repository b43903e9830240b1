/*
 * Runs the critical alert for real and inspects it from a timer callback, because the call blocks
 * until the alert is dismissed.
 */
#include "app/qt/OVAlert.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "app/qt/tests/OVWidgetTestSupport.h"

namespace {

TEST(OVAlertTests, TheCriticalAlertShowsItsTextsPlainAndReturnsOnceDismissed) {
  ovu_testApplication();
  QString text, informative;
  // The starting values differ from the expected ones, so a callback that never ran cannot pass.
  Qt::TextFormat format = Qt::RichText;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool windowIcon = false;
  // Queued before the alert opens, so that it fires inside the alert's own event loop; accept()
  // then ends that loop and lets the call return.
  QTimer::singleShot(0, [&] {
    auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(alert, nullptr);
    text = alert->text();
    informative = alert->informativeText();
    format = alert->textFormat();
    icon = alert->icon();
    windowIcon = !alert->windowIcon().isNull();
    ovu_saveScreenshot(alert, "alert");
    alert->accept();
  });
  ovu_runCriticalAlert(nullptr, "Tidewell Error", "Please login as regular user");
  EXPECT_EQ(text, "Tidewell Error");
  EXPECT_EQ(informative, "Please login as regular user");
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_TRUE(windowIcon);  // a task bar shows Tidewell's icon beside it
}

}  // namespace
