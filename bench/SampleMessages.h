// Messages of the size and shape the client exchanges with a real server, for the benchmarks.
#pragma once

#include <memory>

#include "protocol/command/CommandRoot.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/macos/MacosRoot.h"
#include "protocol/registration/RegistrationRoot.h"

// Each sample comes in variants: variant `n` carries variantMark(n) in one text deep inside it
// (named beside each sample), so the variants' encodings differ there and only there. A
// benchmark hands out the variants in turn and checks the mark, so the bytes of a message
// written before cannot pass for the work of this round.
std::string variantMark(int variant);

// A check-in answer with the agent's configurations, two script configurations, removed and
// other configurations, and an install-application command. The mark: the second application's
// install URL.
std::shared_ptr<const MacOSCheckinResponse> sampleCheckinResponse(int variant = 0);

// A command result carrying an application inventory of `applications` entries, the largest
// message a check-in sends. The mark: the last application's name.
std::shared_ptr<const CommandResult> sampleInventoryResult(int variant = 0, int applications = 500);

// The check-in answer an install brings: one install command for one package, as a server sends
// it to start a download. The mark: the application's install URL.
std::shared_ptr<const MacOSCheckinResponse> sampleInstallAnswer(int variant = 0);

// The check-in request that reports that install: the device's details and the command's result.
// The mark: the command's identifier.
std::shared_ptr<const MacOSCheckinRequest> sampleCheckinRequest(int variant = 0);

// A Wi-Fi configuration carrying a certificate: EAP details trusting one CA certificate of 829
// bytes, and a proxy; about 1,055 bytes. The mark: the EAP user name.
std::shared_ptr<const Configuration> sampleCertificateConfiguration(int variant = 0);

// The device registration request of an enrolment: credentials and the device's details. The
// mark: the device's serial number.
std::shared_ptr<const RegistrationRequest> sampleRegistrationRequest(int variant = 0);
