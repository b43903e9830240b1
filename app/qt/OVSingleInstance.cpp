#include "app/qt/OVSingleInstance.h"

#include <QSocketNotifier>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"

namespace {

constexpr size_t kMaxRequest = 64;

}  // namespace

std::filesystem::path OVSingleInstance::socketPath(const OVSettings& settings) {
  const std::filesystem::path data = getClientDataDirectoryURL(settings);
  if (data.empty()) return {};
  if (!settings.runtimeRoot.empty()) return settings.runtimeRoot / data.filename() / kSocketName;
  return data / kSocketName;
}

std::filesystem::path OVSingleInstance::lockPath(const std::filesystem::path& socket) {
  std::filesystem::path lock = socket;
  lock += kOVLockFileExtension;
  return lock;
}

bool OVSingleInstance::askRunningInstanceToShow(const std::filesystem::path& socket) {
  if (socket.empty()) return false;
  // The running Tidewell closes the connection once it has read the request.
  OVError error;
  if (ovu_sendLocalMessage(socket, kShowRequest, kAnswerLimit, &error)) return true;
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
}

OVSingleInstance::Claim OVSingleInstance::claim(const std::filesystem::path& socket) {
  OVError error;
  if (socket.empty()) {
    error.description = "no application data folder";
  } else if (ovu_createDirectory(socket.parent_path(), kOVPrivateFolderMode, &error)) {
    auto lock = std::make_unique<OVFileLock>(lockPath(socket));
    if (lock->lock(std::chrono::milliseconds(0), &error)) {
      lock_ = std::move(lock);
      return Claim::Ours;
    }
    if (error.domain == kOVPOSIXErrorDomain && error.code == ETIMEDOUT) return Claim::Another;
  }
  OVLog::log(OVLogLevelError, "Can't hold the lock that keeps Tidewell to one instance at %@: %@",
             socket.empty() ? std::string("(none)") : lockPath(socket).string(), error.description);
  return Claim::Unlocked;
}

bool OVSingleInstance::listen(const std::filesystem::path& socket, std::function<void()> onShow) {
  onShow_ = std::move(onShow);
  OVError error;
  if (socket.empty()) {
    error.description = "no application data folder";
  } else {
    listener_ = ovu_listenLocalSocket(socket, &error);
  }
  if (!listener_) {
    OVLog::log(OVLogLevelError, "Can't listen for later launches at %@: %@", socket.string(),
               error.description);
    return false;
  }
  notifier_ = new QSocketNotifier(listener_.descriptor.get(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { acceptLaunches(); });
  return true;
}

void OVSingleInstance::acceptLaunches() {
  while (OVFileDescriptor accepted = ovu_acceptLocalConnection(listener_.descriptor.get())) {
    auto connection = std::make_shared<OVFileDescriptor>(std::move(accepted));
    auto* readable = new QSocketNotifier(connection->get(), QSocketNotifier::Read, this);
    connect(readable, &QSocketNotifier::activated, this, [this, connection, readable] {
      // Only the one request is understood; anything else closes the connection unheard.
      const std::optional<std::string> request =
          ovu_receiveLocalMessage(connection->get(), kMaxRequest);
      if (!request) return;
      readable->setEnabled(false);
      readable->deleteLater();
      connection->reset();
      if (*request == kShowRequest && onShow_) onShow_();
    });
  }
}
