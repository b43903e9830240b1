#include "app/qt/OVTidewellIcon.h"

#include <QImageReader>
#include <QPixmap>

QIcon ovu_carriedIcon(const QString& resource) {
  QImageReader reader(resource, "png");
  reader.setAutoDetectImageFormat(false);
  return QIcon(QPixmap::fromImage(reader.read()));
}

QIcon ovu_tidewellIcon() {
  // Not looked up in the icon theme: the theme's parsed folders would stay with the process
  // (about 170 KiB), and the picture the package installs there at 32 by 32 is this one (its
  // drawing for other sizes needs an SVG plugin the package does not depend on).
  return ovu_carriedIcon(":/TrayIcon.png");
}
