#pragma once

#include <QObject>
#include <memory>

class OVDesktopBus;
class QSocketNotifier;
class QTimer;

// Drives Tidewell's session-bus connection from the Qt loop: the loop watches the connection's
// descriptor and its time-out, and the connection's callbacks (banner replies, Beaconer's
// package signals) run on the loop's thread, with no thread of their own. Before the loop waits
// it asks the connection again what to wait for, since sending a call changes that.
class OVDesktopBusWatch : public QObject {
 public:
  explicit OVDesktopBusWatch(std::shared_ptr<OVDesktopBus> bus, QObject* parent = nullptr);
  ~OVDesktopBusWatch() override;

  // Handles whatever the connection has; the loop calls it when the descriptor is ready or the
  // time-out has passed. A broken connection is logged once and watched no more.
  void process();
  bool isBroken() const { return broken_; }

 private:
  void rearm();

  std::shared_ptr<OVDesktopBus> bus_;
  QSocketNotifier* readable_;
  QSocketNotifier* writable_;
  QTimer* timer_;
  bool broken_ = false;
};
