#include "app/qt/OVTidewellIcon.h"

QIcon ovu_tidewellIcon() {
  return QIcon::fromTheme("com.orvane.tidewell", QIcon(":/TrayIcon.png"));
}
