#pragma once

#include <QPushButton>
#include <QWidget>

// The flat button of Tidewell's windows, drawn entirely by the class. A button that answers a
// key (the default button, which Return presses) or pretends to (`fakeKeyEquivalency`) is
// filled; any other is an outline. A disabled button is a grey title on the window background.
// The button that holds the keyboard draws a thin frame inside its edge once the keyboard has
// moved the focus in its window (Tab), as the toolkit's own styles draw their focus frame.
class OVButton : public QPushButton {
 public:
  explicit OVButton(const QString& title, QWidget* parent = nullptr);

  bool fakeKeyEquivalency() const { return fakeKeyEquivalency_; }
  void setFakeKeyEquivalency(bool fake);

  // The colour of an enabled button: darker while pressed.
  static QColor accentColor(bool pressed);
  // Whether the button draws itself filled rather than as an outline.
  bool isFilled() const;
  // Whether the button draws its focus frame.
  bool showsFocusFrame() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool fakeKeyEquivalency_ = false;
};

// The panel behind Back and Next: white, with a light grey line along its top edge.
class OVButtonView : public QWidget {
 public:
  explicit OVButtonView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A box with a grey frame.
class OVBorderedView : public QWidget {
 public:
  explicit OVBorderedView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The grey of the panel line and of the box frame.
inline QColor ovu_frameGrey() { return QColor(192, 192, 192); }

// The title colour of a disabled button: the system's middle grey.
inline QColor ovu_disabledTitleGrey() { return QColor(128, 128, 128); }
