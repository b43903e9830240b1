/*
 * Renders the button and its panel into images and compares single pixels with the expected
 * colours, so the drawing is tested as well as the state behind it.
 */
#include "app/qt/OVButton.h"

#include <gtest/gtest.h>

#include <QImage>

#include "app/qt/tests/OVWidgetTestSupport.h"

namespace {

struct Case {
  const char* name;
  bool isDefault;
  bool fake;
  bool enabled;
  QColor inside;  // a point of the face, away from the title
  QColor edge;    // a point on the frame
};

TEST(OVButtonTests, DrawsFilledOutlinedOrDisabledAsItsKeyAndStateSay) {
  ovu_testApplication();
  const QColor accent(65, 155, 249);
  // Taken from a button's own palette, so the expected background follows the theme in use.
  const QColor background = OVButton("x").palette().color(QPalette::Window);
  const Case cases[] = {
      {"outline", false, false, true, background, accent},
      {"default button", true, false, true, accent, accent},
      {"pretends a key", false, true, true, accent, accent},
      {"disabled", true, false, false, background, background},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OVButton button("Next");
    button.setDefault(c.isDefault);
    button.setFakeKeyEquivalency(c.fake);
    button.setEnabled(c.enabled);
    button.resize(120, 32);
    const QImage image = button.grab().toImage();
    // isFilled() does not depend on the enabled state: the disabled case still counts as filled
    // through its default key, yet both of its sampled pixels show the background.
    EXPECT_EQ(button.isFilled(), c.isDefault || c.fake);
    // On a 120 by 32 button this is near the left edge at half height, clear of a centred title.
    EXPECT_EQ(image.pixelColor(6, 16).rgb(), c.inside.rgb());
    EXPECT_EQ(image.pixelColor(60, 1).rgb(), c.edge.rgb());
    ovu_saveScreenshot(&button, std::string("button-") + c.name);
  }
}

TEST(OVButtonTests, ThePanelDrawsAGreyLineAlongItsTopEdgeOnWhite) {
  ovu_testApplication();
  OVButtonView panel;
  panel.resize(200, 60);
  const QImage image = panel.grab().toImage();
  EXPECT_EQ(image.pixelColor(100, 0).rgb(), ovu_frameGrey().rgb());
  EXPECT_EQ(image.pixelColor(100, 30).rgb(), QColor(Qt::white).rgb());
}

}  // namespace
