/*
 * Builds ready-made protocol messages from a few plain values and fills other fields with fixed
 * ones. Two families come out: check-in responses, which carry a status, a hash and at most one
 * command, and configurations, which share one envelope and differ in the extension attached to
 * it. The functions keep no state and return finished messages as shared pointers to const. A
 * configuration reaches a client when the caller sets it on a response, as
 * BeaconerHome::takeTheServersConfiguration() does.
 */
#include "testsupport/CheckinAnswers.h"

#include "foundation/base/OVProtocolNumbers.h"
#include "protocol/command/CommandRoot.h"
#include "protocol/configurations/ConfigurationsRoot.h"

namespace {

// Returns the unfinished builder so that a caller can still attach its payload before build(). The
// identifier follows from the UUID: "agent" gives "com.orvane.test.agent", so two envelopes with
// the same UUID also share their identifier.
Configuration_Builder envelopeBuilder(const std::string& uuid, int32_t type,
                                      const std::string& name) {
  Configuration_Builder builder = Configuration::builder();
  builder.setIdentifier("com.orvane.test." + uuid)
      .setUuid(uuid)
      .setName(name)
      .setPriority(1)
      .setType(type);
  return builder;
}

}  // namespace

// Idle answers share the command UUID "idle"; only the hash tells two of them apart.
std::shared_ptr<const MacOSCheckinResponse> CheckinAnswers::idle(const std::string& hash) {
  return command(kOVCommandTypeIdle, "idle", hash);
}

std::shared_ptr<const MacOSCheckinResponse> CheckinAnswers::command(int32_t type,
                                                                    const std::string& uuid,
                                                                    const std::string& hash) {
  return MacOSCheckinResponse::builder()
      .setStatus(kOVResponseStatusSuccess)
      .setCheckinHash(hash)
      .setCommandRequest(
          CommandRequest::builder()
              .setCommand(Command::builder().setType(type).setCommandUuid(uuid).build())
              .setPriority(1)
              .build())
      .build();
}

// Each entry of apps becomes one entry of the request, in the same order. An empty list still
// gives an install command, with no apps in it.
std::shared_ptr<const MacOSCheckinResponse> CheckinAnswers::install(
    const std::string& uuid, const std::string& hash, const std::vector<InstallApp>& apps) {
  constexpr int32_t kPackageAppType = 2;
  InstallAppRequest_Builder request = InstallAppRequest::builder();
  for (const InstallApp& app : apps) {
    // One identifier serves both the entry and the App inside it, so the two cannot disagree on
    // bundle or version.
    auto identifier = App_AppIdentifier::builder()
                          .setAppType(kPackageAppType)
                          .setBundleId(app.bundleID)
                          .setVersionId(app.version)
                          .build();
    request.addInstallApps(InstallAppRequest_InstallApp::builder()
                               .setIdentifier(identifier)
                               .setAvailability(1)
                               .setApp(App::builder()
                                           .setIdentifier(identifier)
                                           .setName(app.name)
                                           .setInstallUrl(app.url)
                                           .setAppManaged(true)
                                           .setAppRequired(false)
                                           .build())
                               .setSignature(app.signature)
                               .build());
  }
  // The command itself holds just type and UUID; the list of apps travels beside it as an
  // extension of the CommandRequest.
  return MacOSCheckinResponse::builder()
      .setStatus(kOVResponseStatusSuccess)
      .setCheckinHash(hash)
      .setCommandRequest(CommandRequest::builder()
                             .setCommand(Command::builder()
                                             .setType(kOVCommandTypeInstallApplication)
                                             .setCommandUuid(uuid)
                                             .build())
                             .setPriority(1)
                             .setExtension(InstallAppRequest::request(), request.build())
                             .build())
      .build();
}

// No command request is set, not even an idle one, whatever the status is.
std::shared_ptr<const MacOSCheckinResponse> CheckinAnswers::status(
    int32_t status, const std::string& hash, const std::vector<std::string>& messages) {
  return MacOSCheckinResponse::builder()
      .setStatus(status)
      .setCheckinHash(hash)
      .setErrorMessageArray(messages)
      .build();
}

std::shared_ptr<const Configuration> CheckinAnswers::envelope(const std::string& uuid, int32_t type,
                                                              const std::string& name) {
  return envelopeBuilder(uuid, type, name).build();
}

// The type is 0 here, as in scriptManagement() and agentScripts(), so the extension and not the
// type tells these payloads apart.
std::shared_ptr<const Configuration> CheckinAnswers::agent(const std::string& uuid,
                                                           int32_t syncInterval) {
  return envelopeBuilder(uuid, 0, "Agent")
      .setExtension(MacOSAgentConfiguration::configuration(),
                    MacOSAgentConfiguration::builder().setSyncInterval(syncInterval).build())
      .build();
}

// The certificate is copied byte for byte through iterators, so zero bytes inside it survive and
// nothing is decoded or checked.
std::shared_ptr<const Configuration> CheckinAnswers::scriptManagement(
    const std::string& uuid, const std::string& certificate, int32_t maxResultsSize,
    int32_t maxRunTime) {
  return envelopeBuilder(uuid, 0, "Script management")
      .setExtension(
          ScriptManagementConfiguration::configuration(),
          ScriptManagementConfiguration::builder()
              .setPublicKeySigningCertificate(ovpb::Bytes(certificate.begin(), certificate.end()))
              .setMaxResultsSize(maxResultsSize)
              .setMaxRunTime(maxRunTime)
              .build())
      .build();
}

std::shared_ptr<const Configuration> CheckinAnswers::agentScripts(
    const std::string& uuid, const std::vector<ScriptDescriptor>& scripts,
    const std::string& name) {
  AgentScriptConfiguration_Builder payload = AgentScriptConfiguration::builder();
  // Ids follow the position in the list and start again at 1 in each call: three scripts get 1, 2
  // and 3, and a second configuration begins with 1 too. An id therefore identifies a script only
  // within its own configuration.
  int64_t id = 1;
  for (const ScriptDescriptor& script : scripts) {
    payload.addScript(Script::builder()
                          .setId(id++)
                          .setUuid(script.uuid)
                          .setVersion(1)
                          .setScriptUrl(script.url)
                          .setKey(script.key)
                          .build());
  }
  return envelopeBuilder(uuid, 0, name)
      .setExtension(AgentScriptConfiguration::configuration(), payload.build())
      .build();
}

std::shared_ptr<const Configuration> CheckinAnswers::clientServices(
    const std::string& uuid, const std::vector<std::pair<int32_t, std::string>>& services) {
  ClientServicesConfiguration_Builder payload = ClientServicesConfiguration::builder();
  for (const auto& [type, url] : services) {
    payload.addClientServices(ClientServicesConfiguration_ClientServiceInformation::builder()
                                  .setType(type)
                                  .setUrl(url)
                                  .build());
  }
  // Unlike the other payloads, this one is marked by its own envelope type as well as by its
  // extension.
  return envelopeBuilder(uuid, kOVConfigurationTypeClientServices, "Client services")
      .setExtension(ClientServicesConfiguration::configuration(), payload.build())
      .build();
}
