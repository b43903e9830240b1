#include "app/qt/OVSingleInstance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"

namespace {

constexpr size_t kMaxRequest = 64;
// A socket's path with its line end; longer notes are no socket's.
constexpr size_t kMaxNote = 256;

// True when something at `path` belongs to another user (a link counts as it is).
bool ownedByAnotherUser(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && status.st_uid != ::geteuid();
}

}  // namespace

std::filesystem::path OVSingleInstance::socketPath(const OVSettings& settings) {
  const std::filesystem::path data = getClientDataDirectoryURL(settings);
  if (data.empty()) return {};
  if (!settings.runtimeRoot.empty()) return settings.runtimeRoot / data.filename() / kSocketName;
  return data / kSocketName;
}

std::filesystem::path OVSingleInstance::lockPath(const OVSettings& settings) {
  const std::filesystem::path data = getClientDataDirectoryURL(settings);
  return data.empty() ? data : data / kLockName;
}

std::filesystem::path OVSingleInstance::runningSocket(const std::filesystem::path& lock,
                                                      const std::filesystem::path& ownSocket) {
  if (lock.empty()) return ownSocket;
  const std::optional<std::string> note = OVFileLock::readNote(lock, kMaxNote);
  if (!note || note->size() < 2 || note->back() != '\n') return ownSocket;
  const std::string text = note->substr(0, note->size() - 1);
  const std::filesystem::path socket = text;
  // Only ever the socket of a Tidewell: the note cannot send a request anywhere else.
  if (text.find_first_of(std::string("\n\0", 2)) != std::string::npos || !socket.is_absolute() ||
      socket.filename() != kSocketName) {
    return ownSocket;
  }
  return socket;
}

bool OVSingleInstance::askRunningInstanceToShow(const std::filesystem::path& socket) {
  return ask(socket, kShowRequest);
}

bool OVSingleInstance::askRunningInstanceToQuit(const std::filesystem::path& socket) {
  return ask(socket, kQuitRequest);
}

bool OVSingleInstance::ask(const std::filesystem::path& socket, std::string_view request) {
  if (socket.empty()) return false;
  // The running Tidewell closes the connection once it has read the request.
  OVError error;
  if (ovu_sendLocalMessage(socket, request, kAnswerLimit, &error)) return true;
  if (error.code == EPERM) {
    OVLog::log(OVLogLevelError, "Not asking the listener at %@: %@", socket.string(),
               error.description);
  }
  return false;
}

OVSingleInstance::OVSingleInstance(QObject* parent) : QObject(parent) {}

OVSingleInstance::~OVSingleInstance() {
  delete notifier_;
  ovu_removeLocalSocket(listener_);
  // The lock file outlives the instance; the socket it named does not.
  if (lock_ && listener_) (void)lock_->writeNote("");
}

OVSingleInstance::Claim OVSingleInstance::claim(const std::filesystem::path& lock) {
  OVError error;
  if (lock.empty()) {
    error.description = "no application data folder";
  } else if (ovu_makePrivateFolder(lock.parent_path(), OVFolderLink::Follow, &error)) {
    auto held = std::make_unique<OVFileLock>(lock);
    bool locked = held->lock(std::chrono::milliseconds(0), &error);
    if (!locked && ownedByAnotherUser(lock)) {
      // Made while the folder was open to others, and perhaps held by them for ever. The folder
      // is this user's and private now: nobody else can put it back.
      OVLog::log(OVLogLevelWarning, "Not trusting the lock file %@, which is replaced: %@",
                 lock.string(), error.description);
      std::error_code removeError;
      std::filesystem::remove(lock, removeError);
      held = std::make_unique<OVFileLock>(lock);
      locked = held->lock(std::chrono::milliseconds(0), &error);
    }
    if (locked) {
      // Where an earlier Tidewell listened is no news to a later launch.
      if (!held->writeNote("", &error)) {
        OVLog::log(OVLogLevelWarning, "%@", error.description);
      }
      lock_ = std::move(held);
      return Claim::Ours;
    }
    if (error.domain == kOVPOSIXErrorDomain && error.code == ETIMEDOUT) return Claim::Another;
  }
  OVLog::log(OVLogLevelError, "Can't hold the lock that keeps Tidewell to one instance at %@: %@",
             lock.empty() ? std::string("(none)") : lock.string(), error.description);
  return Claim::Unlocked;
}

bool OVSingleInstance::listen(const std::filesystem::path& socket, Requests requests) {
  requests_ = std::move(requests);
  OVError error;
  if (socket.empty()) {
    error.description = "no application data folder";
  } else if (ovu_makePrivateFolder(socket.parent_path(), OVFolderLink::Follow, &error)) {
    listener_ = ovu_listenLocalSocket(socket, &error);
  }
  if (!listener_) {
    OVLog::log(OVLogLevelError, "Can't listen for later launches at %@: %@", socket.string(),
               error.description);
    return false;
  }
  notifier_ = new QSocketNotifier(listener_.descriptor.get(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { acceptLaunches(); });
  if (lock_ && !lock_->writeNote(socket.string() + "\n", &error)) {
    OVLog::log(OVLogLevelWarning, "Launches in another environment will not find %@: %@",
               socket.string(), error.description);
  }
  return true;
}

void OVSingleInstance::acceptLaunches() {
  while (OVFileDescriptor accepted = ovu_acceptLocalConnection(listener_.descriptor.get())) {
    auto connection = std::make_shared<OVFileDescriptor>(std::move(accepted));
    auto* readable = new QSocketNotifier(connection->get(), QSocketNotifier::Read, this);
    connect(readable, &QSocketNotifier::activated, this, [this, connection, readable] {
      // Only the requests, each whole, are understood; anything else closes the connection
      // unheard.
      const std::optional<std::string> request =
          ovu_receiveLocalMessage(connection->get(), kMaxRequest);
      if (!request) return;
      readable->setEnabled(false);
      readable->deleteLater();
      connection->reset();
      answer(*request);
    });
  }
}

void OVSingleInstance::answer(const std::string& request) {
  if (request == kShowRequest && requests_.show) requests_.show();
  if (request == kQuitRequest && requests_.quit) requests_.quit();
}
