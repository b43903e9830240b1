/*
 * Hands work to one plain QObject, whose thread decides where the work runs and whose deletion
 * drops what still waits.
 */
#include "app/qt/OVQtExecutor.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

OVQtExecutor::OVQtExecutor() : context_(new QObject) {}

OVQtExecutor::~OVQtExecutor() {
  if (QThread::currentThread() == context_->thread()) {
    delete context_;
  } else {
    // Another thread may not delete it while its loop could be delivering to it.
    context_->deleteLater();
  }
}

void OVQtExecutor::async(std::function<void()> work) {
  // Queued even on the loop's own thread, so work never runs inside this call.
  QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

bool OVQtExecutor::isCurrent() const { return QThread::currentThread() == context_->thread(); }

OVWizardTimer OVQtExecutor::timer() {
  QPointer<QObject> context = context_;
  return [context](std::chrono::milliseconds delay, std::function<void()> work) {
    if (context) QTimer::singleShot(delay, context.data(), std::move(work));
  };
}
