// The yardstick of Tidewell's memory at rest: a Qt Widgets program showing one window of the
// size of Tidewell's registration window, and nothing else.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QLabel window("A bare Qt Widgets window");
  window.setAlignment(Qt::AlignCenter);
  window.resize(1024, 320);
  window.show();
  return application.exec();
}
