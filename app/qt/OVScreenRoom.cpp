#include "app/qt/OVScreenRoom.h"

#include <QScreen>

#include <cmath>

namespace {

// What the roundings to device pixels may add, in points: half a pixel each for the area and
// for each of the frame's two margins, and half a pixel for the window (less than two points
// at any scale of one or more).
constexpr int kRoundingRoom = 2;

}  // namespace

QSize ovu_contentRoom(QSize available, QMargins frame, qreal scale) {
  const int rounding = scale == std::floor(scale) ? 0 : kRoundingRoom;
  return available.shrunkBy(frame).shrunkBy(QMargins(0, 0, rounding, rounding));
}

QSize ovu_contentRoom(const QScreen& screen, QMargins frame) {
  return ovu_contentRoom(screen.availableGeometry().size(), frame, screen.devicePixelRatio());
}
