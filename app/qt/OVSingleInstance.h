#pragma once

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "foundation/base/OVSettings.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVFileLock.h"
#include "foundation/platform/OVLocalSocket.h"

class QSocketNotifier;

// One Tidewell per user. The first launch holds a lock on a file in the application data folder
// for as long as it runs and listens on the instance socket; a later launch finds the lock held,
// asks the running one to show its window and ends. The lock, not the socket, decides which
// launch runs, so a socket that cannot be made (a path too long, a folder in its place) still
// leaves one Tidewell. The lock's place depends on the home alone, so that launches with
// different environments (su, sudo -u, a session without a runtime folder) find the same lock;
// the socket's may depend on the environment, so the running one writes where it listens into
// the lock file. The socket is a plain Unix socket watched by the Qt loop, so Tidewell at rest
// does not load Qt's network library for it.
class OVSingleInstance : public QObject {
 public:
  static constexpr const char* kSocketName = kOVTidewellInstanceSocketFile.name;
  static constexpr const char* kLockName = kOVTidewellInstanceLockFile.name;
  static constexpr const char* kShowRequest = "show\n";
  static constexpr const char* kQuitRequest = "quit\n";
  // How long a later launch waits for the running one to take its request.
  static constexpr std::chrono::milliseconds kAnswerLimit{2000};

  // Where a launch stands among the user's Tidewells.
  enum class Claim {
    Ours,      // this launch holds the lock: it is the one Tidewell
    Another,   // a running Tidewell holds it
    Unlocked,  // the lock cannot be used (logged): this launch runs unless one answers
  };

  // What the running Tidewell does for a later launch's request.
  struct Requests {
    std::function<void()> show;
    std::function<void()> quit;
  };

  // $XDG_RUNTIME_DIR/<bundle identifier>/Tidewell.instance, which is short and private to the
  // user; without a runtime folder <application data folder>/Tidewell.instance. Empty when the
  // bundle identifier is unknown.
  static std::filesystem::path socketPath(const OVSettings& settings);
  // <application data folder>/Tidewell.instance.lock, whatever the environment. Empty when
  // there is no application data folder.
  static std::filesystem::path lockPath(const OVSettings& settings);
  // Where the Tidewell holding `lock` listens, as it wrote there; `ownSocket` when the lock file
  // names no socket, or is not this user's.
  static std::filesystem::path runningSocket(const std::filesystem::path& lock,
                                             const std::filesystem::path& ownSocket);

  // True when a running Tidewell of this user listens at `socket` and took the request to show
  // its window. A listener of another user is never asked.
  static bool askRunningInstanceToShow(const std::filesystem::path& socket);
  // The same with the request to quit, as its Quit item does.
  static bool askRunningInstanceToQuit(const std::filesystem::path& socket);

  explicit OVSingleInstance(QObject* parent = nullptr);
  // Stops listening, removes the socket when it is still the one made here, and lets the lock
  // go.
  ~OVSingleInstance() override;

  // Takes the lock at `lock`, held until this object ends. Its folder is made private (0700;
  // made when missing, tightened when this user's). A lock file of another user is never
  // trusted: it is logged and replaced, the folder being this user's and private by then.
  Claim claim(const std::filesystem::path& lock);

  // Listens at `socket` (its folder made private), replacing only a socket nobody listens on
  // any more, and writes it into the held lock file for launches of other environments; the
  // requests run on the loop for every later launch. False, logged, when it cannot listen;
  // Tidewell then runs on without hearing later launches.
  bool listen(const std::filesystem::path& socket, Requests requests);

 private:
  static bool ask(const std::filesystem::path& socket, std::string_view request);
  void acceptLaunches();
  void answer(const std::string& request);

  std::unique_ptr<OVFileLock> lock_;
  OVLocalListener listener_;
  QSocketNotifier* notifier_ = nullptr;
  Requests requests_;
};
