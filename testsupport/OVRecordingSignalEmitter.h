#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform/OVPackageSignals.h"

// Stands in for the session bus: keeps every package signal it is given, in order, from any
// thread.
class OVRecordingSignalEmitter : public OVPackageSignalEmitter {
 public:
  struct Signal {
    std::string member;
    std::string name;
    std::string bundleID;

    bool operator==(const Signal&) const = default;
  };

  bool emitSignal(std::string_view member, const std::string& name, const std::string& bundleID,
                  OVError* = nullptr) override {
    std::lock_guard lock(mutex_);
    signals_.push_back({std::string(member), name, bundleID});
    return true;
  }

  std::vector<Signal> signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Signal> signals_;
};
