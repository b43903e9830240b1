/*
 * Builds an error box on the stack and runs it in a nested event loop, so timers and other events
 * are still handled while the caller waits for the dismissal.
 */
#include "app/qt/OVAlert.h"

#include <QMessageBox>

#include "app/qt/OVTidewellIcon.h"

void ovu_runCriticalAlert(QWidget* parent, const std::string& message,
                          const std::string& informative) {
  QMessageBox alert(parent);
  alert.setIcon(QMessageBox::Critical);
  alert.setWindowTitle("Tidewell");
  alert.setWindowIcon(ovu_tidewellIcon());
  alert.setTextFormat(Qt::PlainText);
  alert.setText(QString::fromStdString(message));
  alert.setInformativeText(QString::fromStdString(informative));
  alert.setStandardButtons(QMessageBox::Ok);
  alert.setObjectName("TidewellCriticalAlert");
  alert.exec();
}
