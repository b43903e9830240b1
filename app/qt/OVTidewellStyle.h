#pragma once

#include <QProxyStyle>

// The toolkit's style as chosen for the application (Fusion, or what -style names), with its
// standard icons made when first drawn rather than when asked for. The menu bar asks for its
// overflow arrow as it is made, and the style reads that picture from a file whose format it
// leaves the image reader to find out: the reader then loads every image plugin of the system
// (and libjpeg with them) to ask it, and they stay for the life of the process. Tidewell's menu
// bar never overflows, so at rest the picture is never read.
//
//   application.setStyle(new OVTidewellStyle(application.style()->name()));
class OVTidewellStyle : public QProxyStyle {
 public:
  explicit OVTidewellStyle(const QString& baseStyle);

  QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption* option,
                     const QWidget* widget) const override;
};
