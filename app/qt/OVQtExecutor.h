#pragma once

#include <QObject>
#include <memory>

#include "app/core/OVWizardPorts.h"
#include "foundation/concurrency/OVExecutor.h"

// The Qt event loop as an executor: work handed over from any thread runs on the loop's thread
// (the thread that made the executor), in order. Tidewell's core keeps its state there.
class OVQtExecutor : public OVExecutor {
 public:
  OVQtExecutor();
  ~OVQtExecutor() override;

  void async(std::function<void()> work) override;
  // True on the loop's thread.
  bool isCurrent() const override;

  // A timer on the loop, asked for on the loop's thread: runs the work there once the delay
  // has passed, unless the executor is gone by then.
  OVWizardTimer timer();

 private:
  // Queued work is delivered to this object, so work still queued when the executor goes is
  // dropped with it.
  QObject* context_;
};
