#pragma once

// What the security suite's tests share: the certificates a client must refuse, the built
// Beaconer in a home of its own, and the server's script configurations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Beaconer/launch/OVForceCheckin.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/storage/OVPropertyList.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/macos/MacosRoot.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/TestPKI.h"

namespace security {

// A certificate a server presents, and whether the clients, which trust the PKI's server CA,
// must accept it.
struct ServerCertificate {
  const char* name;
  BeaconerHome::ServerIdentity identity;
  bool trusted;
  // For a refused one, what the transport's error says, which shows it was refused for the
  // reason the certificate was made for.
  const char* reason;
};

// The genuine certificate first (it shows that the path reaches the server at all), then those
// every client must refuse.
inline const std::vector<ServerCertificate>& serverCertificates() {
  static const std::vector<ServerCertificate> certificates = {
      {"genuine", [](const TestPKI& pki) { return pki.server(); }, true, ""},
      {"rogue CA", [](const TestPKI& pki) { return pki.rogueServer(); }, false,
       "unable to get local issuer certificate"},
      {"other host", [](const TestPKI& pki) { return pki.otherHostServer(); }, false,
       "subject name"},
      {"expired", [](const TestPKI& pki) { return pki.expiredServer(); }, false,
       "certificate has expired"},
  };
  return certificates;
}

// A server of its own beside the management server, presenting `certificate`, answering every
// path given with "served".
inline std::unique_ptr<LocalServer> serverPresenting(const TestPKI& pki,
                                                     const ServerCertificate& certificate,
                                                     const std::vector<std::string>& paths) {
  auto server = std::make_unique<LocalServer>(
      LocalServer::Options{certificate.identity(pki), std::nullopt, false});
  for (const std::string& path : paths) {
    server->route(path, [](const LocalServer::Request&) {
      return LocalServer::Response{200, "text/plain", "served", {}};
    });
  }
  return server;
}

// A plain TCP port on 127.0.0.1 that accepts connections and never answers: whether a client
// connected to it shows whether it would have spoken plain HTTP.
class PlainPort {
 public:
  PlainPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 16) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("PlainPort: no listening socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~PlainPort() { ::close(socket_); }
  PlainPort(const PlainPort&) = delete;
  PlainPort& operator=(const PlainPort&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // True when a connection is waiting: one made and closed again still waits to be accepted.
  bool connected() const {
    pollfd waiting{socket_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }

 private:
  int socket_ = -1;
  int port_ = 0;
};

// The built Beaconer in a temporary home with an enrolled device and its job installed.
class BeaconerSuiteTest : public ::testing::Test {
 protected:
  explicit BeaconerSuiteTest(const BeaconerHome::ServerIdentity& identity = nullptr)
      : home(OV_BEACONER_PROGRAM, BeaconerHome::Device::Enrolled, identity) {
    home.installBeaconerJob();
  }

  // One launch, which must end with status 0 like every launch.
  void launch() {
    ChildProgram::Result result = home.launchBeaconer();
    ASSERT_FALSE(result.timedOut) << console();
    ASSERT_EQ(result.exitStatus, 0) << console();
  }

  // A launch that checks in whether or not it is due, as after the server asked for one.
  void launchForced() {
    ASSERT_TRUE(
        ovu_writePropertyList(ovu_forceCheckinFileURL(home.settings()),
                              OVPlistValue(OVPlistDictionary{{"initiatedByServer", true}})));
    launch();
  }

  std::string console() const { return ovTestReadFile(home.consoleFile()); }
  std::string log() const { return ovTestReadFile(home.logFile()); }

  BeaconerHome home;
};

struct ScriptSpec {
  std::string uuid;
  std::string url;
  std::string key;
};

// An agent-script configuration (extension of Configuration) holding `scripts`.
inline std::shared_ptr<const Configuration> agentScripts(const std::string& uuid,
                                                         const std::vector<ScriptSpec>& scripts) {
  AgentScriptConfiguration_Builder payload = AgentScriptConfiguration::builder();
  int64_t id = 1;
  for (const ScriptSpec& spec : scripts) {
    payload.addScript(Script::builder()
                          .setId(id++)
                          .setUuid(spec.uuid)
                          .setVersion(1)
                          .setScriptUrl(spec.url)
                          .setKey(spec.key)
                          .build());
  }
  return CheckinAnswers::envelope(uuid, 0, "Scripts " + uuid)
      ->toBuilder()
      .setExtension(AgentScriptConfiguration::configuration(), payload.build())
      .build();
}

// A check-in answer with the script policy of `pki` (its script signing CA) and `scripts`.
inline std::shared_ptr<const MacOSCheckinResponse> scriptAnswer(
    const TestPKI& pki, const std::vector<std::shared_ptr<const Configuration>>& scripts) {
  MacOSCheckinResponse_Builder answer = MacOSCheckinResponse::builder()
                                            .setStatus(kOVResponseStatusSuccess)
                                            .setCheckinHash("h-scripts");
  answer.setScriptManagementConfiguration(CheckinAnswers::scriptManagement(
      "script-policy", ovTestReadFile(pki.scriptSigningCA().certificate)));
  for (const auto& configuration : scripts) answer.addAgentScriptConfiguration(configuration);
  return answer.build();
}

// The status items of the configuration `uuid` in the check-in requests the server received.
inline std::vector<std::shared_ptr<const ConfigurationStatusInformation_ConfigurationStatusItem>>
statusItems(const ManagementServer& server, const std::string& uuid) {
  std::vector<std::shared_ptr<const ConfigurationStatusInformation_ConfigurationStatusItem>> items;
  for (const auto& exchange : server.checkinExchanges()) {
    if (!exchange.request || !exchange.request->configurationInformation()) continue;
    for (const auto& item :
         exchange.request->configurationInformation()->configurationStatusItems())
      if (item->uuid() == uuid) items.push_back(item);
  }
  return items;
}

}  // namespace security
