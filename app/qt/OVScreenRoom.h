#pragma once

#include <QMargins>
#include <QSize>

class QScreen;

// The room a window's content has on a screen: the screen's available area less the window's
// frame. Sizes are in the toolkit's points; a scale that is not whole (1.5) turns each of the
// window's size, its frame's margins and the area into device pixels by rounding each on its
// own, which can carry a window that fits in points a pixel or two past the edge: the room then
// keeps two points for those roundings.
QSize ovu_contentRoom(QSize available, QMargins frame, qreal scale);
// The same for `screen`'s available area and scale.
QSize ovu_contentRoom(const QScreen& screen, QMargins frame);
