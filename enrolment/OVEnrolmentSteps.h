#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class OVMutualAuthRegistrationManager;

// The three enrolment steps, as the manager runs them: each is handed the values it was queued
// with and runs on the manager's executor. A step starts its exchange and returns; its answer or
// failure comes back on the manager's executor, where the step clears its slot (the manager's
// dequeue operations) and moves the manager on through its operations. Every step ends that
// way, once, or the manager queues no further step. Tests put scripted steps in place of the
// exchanges.
class OVEnrolmentSteps {
 public:
  virtual ~OVEnrolmentSteps() = default;

  // Asks the server which authentication scheme `username` has.
  virtual void askForEnrollCapabilitiesWithUser(
      const std::shared_ptr<OVMutualAuthRegistrationManager>& manager, const std::string& username,
      const std::string& requestURL) = 0;

  // Asks the server at `requestURL` for the certificate-request profile.
  virtual void askForDeviceCapabilitiesWith(
      const std::shared_ptr<OVMutualAuthRegistrationManager>& manager, const std::string& username,
      const std::string& requestURL, bool silently) = 0;

  // Sends the certificate request `csrData` (DER) with the manager's credentials.
  virtual void enrollUser(const std::shared_ptr<OVMutualAuthRegistrationManager>& manager,
                          const std::string& username, const std::string& authData,
                          const std::vector<uint8_t>& csrData, const std::string& requestURL) = 0;
};
