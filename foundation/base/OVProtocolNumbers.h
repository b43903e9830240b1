#pragma once

#include <cstdint>
#include <optional>

// Numbers of the management protocol that more than one part of the client uses (and the test
// servers, which play the other side). Each has its one home here, so that Beaconer, Tidewell
// and the servers of the tests cannot drift apart.

// Command types (`Command.type`). Code that acts on a type switches on OVCommandType without a
// default, so that the build (-Werror=switch) names every place a new type must be handled.
enum class OVCommandType : int32_t {
  Idle = 1,
  Inventory = 3,
  Unregister = 9,
  PushToken = 17,
  InstallApplication = 20,
  ApplicationStatus = 22,
};

// The wire's numbers, for the messages that carry them.
inline constexpr int32_t kOVCommandTypeIdle = static_cast<int32_t>(OVCommandType::Idle);
inline constexpr int32_t kOVCommandTypeInventory = static_cast<int32_t>(OVCommandType::Inventory);
inline constexpr int32_t kOVCommandTypeUnregister = static_cast<int32_t>(OVCommandType::Unregister);
inline constexpr int32_t kOVCommandTypePushToken = static_cast<int32_t>(OVCommandType::PushToken);
inline constexpr int32_t kOVCommandTypeInstallApplication =
    static_cast<int32_t>(OVCommandType::InstallApplication);
inline constexpr int32_t kOVCommandTypeApplicationStatus =
    static_cast<int32_t>(OVCommandType::ApplicationStatus);

// The one place a number from the wire becomes a command type: nothing for a number that names
// no type this client knows.
constexpr std::optional<OVCommandType> ovu_commandType(int32_t number) {
  const auto type = static_cast<OVCommandType>(number);
  switch (type) {
    case OVCommandType::Idle:
    case OVCommandType::Inventory:
    case OVCommandType::Unregister:
    case OVCommandType::PushToken:
    case OVCommandType::InstallApplication:
    case OVCommandType::ApplicationStatus:
      return type;
  }
  return std::nullopt;
}

// Statuses of a command result (`CommandResult.status`).
inline constexpr int32_t kOVCommandResultSuccess = 1;
inline constexpr int32_t kOVCommandResultFailure = 2;

// The platform type of this client in every command result and device detail.
inline constexpr int32_t kOVPlatformTypeThisClient = 5;

// Statuses of the server's answers (`Constants.ResponseStatus`): check-in, retire, enrolment and
// script results alike.
inline constexpr int32_t kOVResponseStatusSuccess = 1;
inline constexpr int32_t kOVResponseStatusFailure = 2;
inline constexpr int32_t kOVResponseStatusCertificateIssued = 3;
inline constexpr int32_t kOVResponseStatusTermsRequired = 4;
// The server no longer knows the device: it is retired locally.
inline constexpr int32_t kOVResponseStatusRetired = 5;

// Configuration types (`Configuration.type`) the client tells apart by number.
inline constexpr int32_t kOVConfigurationTypeClientServices = 15;
// The service of a client-services configuration that names the web app store page.
inline constexpr int32_t kOVClientServiceTypeWebAppStore = 6;

// Statuses of a configuration in the status report (`ConfigurationStatusItem.status`): applied,
// removal acknowledged, not applied (with the reason).
inline constexpr int32_t kOVConfigurationStatusApplied = 2;
inline constexpr int32_t kOVConfigurationStatusRemoved = 4;
inline constexpr int32_t kOVConfigurationStatusFailed = 7;

// Enrolment request types (`RegistrationRequest.type`), which the answers carry back.
inline constexpr int32_t kOVRegistrationTypeCapabilities = 3;
inline constexpr int32_t kOVRegistrationTypeCertificateSigning = 4;

// How the enrolment's user authenticates (`AuthenticationSchemeResponse.authenticationMode`), and
// the presentation that asks for a web login instead of the wizard's fields.
inline constexpr int32_t kOVAuthenticationModePassword = 1;
inline constexpr int32_t kOVAuthenticationModePin = 2;
inline constexpr int32_t kOVAuthenticationModePinAndPassword = 3;
inline constexpr int32_t kOVPresentationModeWebLogin = 2;

// The HTTP status of an answer refusing the device's identity, which retires it as well.
inline constexpr long kOVHTTPStatusUnauthorized = 401;
