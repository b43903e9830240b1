#include "app/qt/OVScreenRoom.h"

#include <gtest/gtest.h>

#include <QtMath>

namespace {

// A window as large as the room, its frame added, stays within the screen once the toolkit has
// turned each of them into device pixels as it does (each rounded on its own), at the scales
// desktops offer, on common screens, with frames of a few pixels; at a whole scale the room wastes
// nothing.
TEST(OVScreenRoomTests, AWindowFillingTheRoomStaysOnTheScreenInDevicePixels) {
  for (const qreal scale : {1.0, 1.25, 1.5, 1.75, 2.0}) {
    for (const int screenPixels : {800, 1280, 1366, 1920}) {
      for (int framePixels = 0; framePixels <= 6; ++framePixels) {
        SCOPED_TRACE(testing::Message() << "scale " << scale << ", " << screenPixels
                                        << " pixels, a frame of " << framePixels);
        const int available = qRound(screenPixels / scale);
        const int margin = qRound(framePixels / scale);
        const int room = ovu_contentRoom(QSize(available, available),
                                         QMargins(margin, margin, margin, margin), scale)
                             .width();
        EXPECT_LE(qRound(room * scale) + 2 * framePixels, screenPixels) << "room " << room;
        if (scale == qFloor(scale)) {
          EXPECT_EQ(room, available - 2 * margin);
        }
      }
    }
  }
}

}  // namespace
