/*
 * Answers a request for a standard icon at once with an icon that has no picture yet, and fetches
 * the picture from the base style when the icon is first painted, measured or tested for being
 * empty. The engine carries what that late request needs, and the fetched icon then serves its
 * later calls.
 */
#include "app/qt/OVTidewellStyle.h"

#include <QIconEngine>
#include <QPointer>
#include <QStyleOption>
#include <memory>
#include <optional>

namespace {

// An icon engine that asks the style for its standard icon the first time anything about the
// icon is needed, and from then on draws that icon.
class OVDeferredStandardIcon : public QIconEngine {
 public:
  OVDeferredStandardIcon(const QStyle* style, QStyle::StandardPixmap standardIcon,
                         std::shared_ptr<const QStyleOption> option, const QWidget* widget)
      : style_(style), standardIcon_(standardIcon), option_(std::move(option)), widget_(widget) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    icon().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().pixmap(size, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                       qreal scale) override {
    return icon().pixmap(size, scale, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return icon().availableSizes(mode, state);
  }
  bool isNull() override { return icon().isNull(); }
  QString key() const override { return QStringLiteral("OVDeferredStandardIcon"); }
  // A copy takes along a picture already fetched; one made earlier fetches its own.
  QIconEngine* clone() const override { return new OVDeferredStandardIcon(*this); }

 private:
  const QIcon& icon() {
    // An empty icon is remembered as well, so the style is asked once per engine, whatever it
    // gives.
    if (!icon_) {
      // A style replaced since (the application's is kept for its life) gives no icon.
      icon_ = style_ ? style_->standardIcon(standardIcon_, option_.get(), widget_) : QIcon();
    }
    return *icon_;
  }

  // Weak, since the icon can outlive both; a deleted widget is passed on as null.
  QPointer<const QStyle> style_;
  QStyle::StandardPixmap standardIcon_;
  std::shared_ptr<const QStyleOption> option_;
  QPointer<const QWidget> widget_;
  std::optional<QIcon> icon_;
};

}  // namespace

OVTidewellStyle::OVTidewellStyle(const QString& baseStyle) : QProxyStyle(baseStyle) {}

QIcon OVTidewellStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption* option,
                                    const QWidget* widget) const {
  std::shared_ptr<const QStyleOption> kept;
  // The caller's option may end with the call, so the engine gets a copy.
  if (option != nullptr) kept = std::make_shared<QStyleOption>(*option);
  // The base style is passed, not this one: asked through this one, the engine would get another
  // deferred icon, and so on without end.
  return QIcon(new OVDeferredStandardIcon(baseStyle(), standardIcon, std::move(kept), widget));
}
