#include "app/qt/OVSingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include "foundation/log/OVLog.h"
#include "foundation/storage/OVApplicationData.h"

namespace {

constexpr int kAnswerMilliseconds = 2000;
constexpr qint64 kMaxRequest = 64;

}  // namespace

std::filesystem::path OVSingleInstance::socketPath(const OVSettings& settings) {
  const std::filesystem::path folder = getClientDataDirectoryURL(settings);
  if (folder.empty()) return {};
  return folder / kSocketName;
}

bool OVSingleInstance::askRunningInstanceToShow(const std::filesystem::path& socket) {
  if (socket.empty()) return false;
  QLocalSocket client;
  client.connectToServer(QString::fromStdString(socket.string()));
  if (!client.waitForConnected(kAnswerMilliseconds)) return false;
  client.write(kShowRequest);
  if (!client.waitForBytesWritten(kAnswerMilliseconds)) return false;
  // The running Tidewell closes the connection once it has read the request.
  client.waitForDisconnected(kAnswerMilliseconds);
  return true;
}

OVSingleInstance::OVSingleInstance(QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      connect(client, &QLocalSocket::readyRead, this, [this, client] {
        // Only the one request is understood; anything else closes the connection unheard.
        const QByteArray request = client->read(kMaxRequest);
        client->disconnectFromServer();
        if (request == kShowRequest && onShow_) onShow_();
      });
    }
  });
}

OVSingleInstance::~OVSingleInstance() = default;

bool OVSingleInstance::listen(const std::filesystem::path& socket, std::function<void()> onShow) {
  onShow_ = std::move(onShow);
  const QString name = QString::fromStdString(socket.string());
  if (socket.empty() ||
      (!server_->listen(name) && !(QLocalServer::removeServer(name) && server_->listen(name)))) {
    OVLog::log(OVLogLevelError, "Can't listen for later launches at %@: %@", socket.string(),
               server_->errorString().toStdString());
    return false;
  }
  return true;
}
