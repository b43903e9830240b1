#pragma once

#include <QObject>
#include <filesystem>
#include <functional>

#include "foundation/base/OVSettings.h"
#include "foundation/platform/OVFileDescriptor.h"

class QSocketNotifier;

// One Tidewell per user: the first launch listens on a local socket in the application data
// folder (private to the user), and a later launch asks it to show its window, then ends. The
// socket is a plain Unix socket watched by the Qt loop, so Tidewell at rest does not load Qt's
// network library for it.
class OVSingleInstance : public QObject {
 public:
  static constexpr const char* kSocketName = "Tidewell.instance";
  static constexpr const char* kShowRequest = "show\n";

  // <application data folder>/Tidewell.instance; empty without a data folder.
  static std::filesystem::path socketPath(const OVSettings& settings);

  // True when a running Tidewell listens at `socket` and took the request to show its window.
  static bool askRunningInstanceToShow(const std::filesystem::path& socket);

  explicit OVSingleInstance(QObject* parent = nullptr);
  // Stops listening and removes the socket.
  ~OVSingleInstance() override;

  // Listens at `socket` (replacing a socket a crashed Tidewell left behind); `onShow` runs on
  // the loop for every later launch. False, logged, when it cannot listen; Tidewell then runs
  // on, and a later launch starts a second one.
  bool listen(const std::filesystem::path& socket, std::function<void()> onShow);

 private:
  void acceptLaunches();

  std::filesystem::path socket_;
  OVFileDescriptor listener_;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void()> onShow_;
};
