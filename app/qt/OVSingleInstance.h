#pragma once

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "foundation/base/OVSettings.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVFileLock.h"
#include "foundation/platform/OVLocalSocket.h"

class QSocketNotifier;

// One Tidewell per user. The first launch holds a lock on a file beside the instance socket
// for as long as it runs and listens on the socket; a later launch finds the lock held, asks
// the running one to show its window and ends. The lock, not the socket, decides which launch
// runs, so a socket that cannot be made (a path too long, a folder in its place) still leaves
// one Tidewell. The socket is a plain Unix socket watched by the Qt loop, so Tidewell at rest
// does not load Qt's network library for it.
class OVSingleInstance : public QObject {
 public:
  static constexpr const char* kSocketName = kOVTidewellInstanceSocketName;
  static constexpr const char* kShowRequest = "show\n";
  // How long a later launch waits for the running one to take its request.
  static constexpr std::chrono::milliseconds kAnswerLimit{2000};

  // Where a launch stands among the user's Tidewells.
  enum class Claim {
    Ours,      // this launch holds the lock: it is the one Tidewell
    Another,   // a running Tidewell holds it
    Unlocked,  // the lock cannot be used (logged): this launch runs unless one answers
  };

  // $XDG_RUNTIME_DIR/<bundle identifier>/Tidewell.instance, which is short and private to the
  // user; without a runtime folder <application data folder>/Tidewell.instance. Empty when the
  // bundle identifier is unknown.
  static std::filesystem::path socketPath(const OVSettings& settings);
  // The lock file beside `socket`.
  static std::filesystem::path lockPath(const std::filesystem::path& socket);

  // True when a running Tidewell of this user listens at `socket` and took the request to show
  // its window. A listener of another user is never asked.
  static bool askRunningInstanceToShow(const std::filesystem::path& socket);

  explicit OVSingleInstance(QObject* parent = nullptr);
  // Stops listening, removes the socket when it is still the one made here, and lets the lock
  // go.
  ~OVSingleInstance() override;

  // Takes the lock beside `socket` (making the folder, 0700, when missing), held until this
  // object ends.
  Claim claim(const std::filesystem::path& socket);

  // Listens at `socket`, replacing only a socket nobody listens on any more; `onShow` runs on
  // the loop for every later launch. False, logged, when it cannot listen; Tidewell then runs
  // on without hearing later launches.
  bool listen(const std::filesystem::path& socket, std::function<void()> onShow);

 private:
  void acceptLaunches();

  std::unique_ptr<OVFileLock> lock_;
  OVLocalListener listener_;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void()> onShow_;
};
