/*
 * Ties a bus connection to the Qt loop through two socket notifiers and a one-shot timer, which
 * all lead to process(). After each successful round, and again before the loop blocks, rearm()
 * sets them to what the connection now waits for. The first failure sets broken_, after which both
 * methods return at once.
 */
#include "app/qt/OVDesktopBusWatch.h"

#include <poll.h>

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QTimer>

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVDesktopBus.h"

OVDesktopBusWatch::OVDesktopBusWatch(std::shared_ptr<OVDesktopBus> bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  const int descriptor = bus_->fileDescriptor();
  readable_ = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
  writable_ = new QSocketNotifier(descriptor, QSocketNotifier::Write, this);
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(readable_, &QSocketNotifier::activated, this, [this] { process(); });
  connect(writable_, &QSocketNotifier::activated, this, [this] { process(); });
  connect(timer_, &QTimer::timeout, this, [this] { process(); });
  // This is the dispatcher of the calling thread, so the object must be created on the thread
  // whose loop is to drive the bus.
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { rearm(); });
  }
  // Whatever arrived before the loop started watching.
  QTimer::singleShot(0, this, [this] { process(); });
  rearm();
}

OVDesktopBusWatch::~OVDesktopBusWatch() = default;

void OVDesktopBusWatch::process() {
  if (broken_) return;
  OVError error;
  if (!bus_->process(&error)) {
    broken_ = true;
    readable_->setEnabled(false);
    writable_->setEnabled(false);
    timer_->stop();
    OVLog::log(OVLogLevelError, "The session bus connection broke: %@", error.description);
    return;
  }
  rearm();
}

void OVDesktopBusWatch::rearm() {
  if (broken_) return;
  const short events = bus_->pollEvents();
  readable_->setEnabled((events & POLLIN) != 0);
  // A socket is writable most of the time, so watching for that with nothing to send would keep
  // waking the loop.
  writable_->setEnabled((events & POLLOUT) != 0);
  if (const auto timeout = bus_->timeout()) {
    // The cap of 86,400,000 keeps the cast within int; waking early only leads to another round
    // and a new start.
    timer_->start(static_cast<int>(std::min<long long>(timeout->count(), 24 * 3600 * 1000LL)));
  } else {
    timer_->stop();
  }
}
