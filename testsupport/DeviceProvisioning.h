#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVRegistrationModel.h"
#include "testsupport/TestPKI.h"

// Enrols a device the short way, for tests and the demo: a client identity issued by the test
// PKI's device CA (common name `commonName`) in the key store, a registration record whose
// check-in URL is `checkinURL` (and script-results URL `scriptResultsURL`, when one is given),
// the scripts tree of the application data folder, and the test server CA as the CA bundle of
// `settings`. Throws std::runtime_error when a step fails.
void ovTestProvisionDevice(OVSettings& settings, TestPKI& pki, const std::string& checkinURL,
                           const std::string& commonName = "device-under-test",
                           const std::string& scriptResultsURL = "");

// The app store page's client certificate with its key in the key store of `settings`
// ("appstore.pem"), as the organisation installs it: issued by a CA of `pki` named
// "AppStoreFrontCA", which is returned. Throws std::runtime_error when it cannot be written.
TestPKI::Credential ovTestInstallAppStoreCertificate(const OVSettings& settings, TestPKI& pki);

// What an enrolment leaves for Beaconer, until Tidewell's device-side setup does it: `record`
// saved as the registration file, the application data folder and the scripts tree. Throws
// std::runtime_error when a step fails.
void ovTestFinishEnrolment(const OVSettings& settings, const OVRegistrationModel& record);

// The managed-preferences file of a silent enrolment at `file` (its folder made private when
// missing): the enrolment URL `registrationURL` and `token`, valid for the next hour. Gives false
// when it cannot be written.
bool ovTestWriteSilentRegistrationFile(const std::filesystem::path& file,
                                       const std::string& registrationURL, const std::string& token,
                                       mode_t mode = 0600);
