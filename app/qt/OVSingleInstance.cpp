#include "app/qt/OVSingleInstance.h"

#include <sys/socket.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVLocalSocket.h"
#include "foundation/storage/OVApplicationData.h"

namespace {

constexpr std::chrono::milliseconds kAnswerLimit{2000};
constexpr size_t kMaxRequest = 64;

}  // namespace

std::filesystem::path OVSingleInstance::socketPath(const OVSettings& settings) {
  const std::filesystem::path folder = getClientDataDirectoryURL(settings);
  if (folder.empty()) return {};
  return folder / kSocketName;
}

bool OVSingleInstance::askRunningInstanceToShow(const std::filesystem::path& socket) {
  if (socket.empty()) return false;
  // The running Tidewell closes the connection once it has read the request.
  return ovu_sendLocalMessage(socket, kShowRequest, kAnswerLimit, nullptr);
}

OVSingleInstance::OVSingleInstance(QObject* parent) : QObject(parent) {}

OVSingleInstance::~OVSingleInstance() {
  std::error_code ignored;
  if (listener_) std::filesystem::remove(socket_, ignored);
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
  socket_ = socket;
  notifier_ = new QSocketNotifier(listener_.get(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { acceptLaunches(); });
  return true;
}

void OVSingleInstance::acceptLaunches() {
  while (OVFileDescriptor accepted = ovu_acceptLocalConnection(listener_.get())) {
    auto connection = std::make_shared<OVFileDescriptor>(std::move(accepted));
    auto* readable = new QSocketNotifier(connection->get(), QSocketNotifier::Read, this);
    connect(readable, &QSocketNotifier::activated, this, [this, connection, readable] {
      // Only the one request is understood; anything else closes the connection unheard.
      char request[kMaxRequest];
      ssize_t received;
      do {
        received = ::recv(connection->get(), request, sizeof(request), 0);
      } while (received < 0 && errno == EINTR);
      if (received < 0 && errno == EAGAIN) return;
      readable->setEnabled(false);
      readable->deleteLater();
      connection->reset();
      if (received > 0 &&
          std::string_view(request, static_cast<size_t>(received)) == kShowRequest && onShow_) {
        onShow_();
      }
    });
  }
}
