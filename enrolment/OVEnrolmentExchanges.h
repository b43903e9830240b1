#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enrolment/OVEnrolmentSteps.h"
#include "foundation/base/OVError.h"
#include "protocol/registration/RegistrationRoot.h"

// The enrolment steps as exchanges with the management server: each posts one
// RegistrationRequest through the manager's protobuf client and judges the RegistrationResponse,
// decoded with the registration root's registry. Answers and failures are handled on the
// manager's executor, where every one of them first clears the step's slot, whatever it says,
// so that the next input change can queue a step again; a manager that has gone meanwhile
// handles nothing.
//
// Errors reach the client through the manager's broadcastError: the exchange's own (HTTP,
// transport, 604, 605) and the enrolment codes of OVErrorCodes.h (602 to 608).
class OVEnrolmentExchanges : public OVEnrolmentSteps {
 public:
  using Manager = OVMutualAuthRegistrationManager;

  // Asks for the user's authentication scheme, the terms of service and where the device
  // registers.
  void askForEnrollCapabilitiesWithUser(const std::shared_ptr<Manager>& manager,
                                        const std::string& username,
                                        const std::string& requestURL) override;
  // Asks for the certificate-request profile.
  void askForDeviceCapabilitiesWith(const std::shared_ptr<Manager>& manager,
                                    const std::string& username, const std::string& requestURL,
                                    bool silently) override;
  // Sends the certificate request with the manager's current credentials and its acceptance of
  // the terms. `username` and `authData` are the values the step was queued with; the request
  // takes the manager's credentials as they stand when it is built.
  void enrollUser(const std::shared_ptr<Manager>& manager, const std::string& username,
                  const std::string& authData, const std::vector<uint8_t>& csrData,
                  const std::string& requestURL) override;

  // Reads an enrolment-capabilities answer into the manager: the scheme, the terms of service,
  // the certificate request when the answer already carries a profile, else the
  // device-capabilities step at the address it redirects to. True when it queued that step.
  static bool parseEnrollCapabilitesResponse(Manager& manager, const RegistrationResponse& response,
                                             const std::string& username,
                                             const std::string& requestURL);

  // Replaces the manager's profile, certificate request and its address with those of
  // `response`; true when all three are there.
  static bool readDeviceRegistrationResponse(Manager& manager,
                                             const RegistrationResponse& response);

  // The answer handlers, each run on the manager's executor.
  static void enrollCapabilitiesAnswered(Manager& manager, const RegistrationResponse& response,
                                         const std::string& username,
                                         const std::string& requestURL);
  static void enrollCapabilitiesFailed(Manager& manager, const OVError& error);
  static void deviceCapabilitiesAnswered(Manager& manager, const RegistrationResponse& response,
                                         const std::string& requestURL, bool silently);
  static void deviceCapabilitiesFailed(Manager& manager, const OVError& error);
  static void certificateSigningAnswered(Manager& manager, const RegistrationResponse& response);
  static void certificateSigningFailed(Manager& manager, const OVError& error);
};
