// Our generated classes on the sample encodings, parsed with the registry the client uses.
#include "bench/OursBench.h"

#include "bench/OurPairs.h"

// Ties each sample builder to the message class and extension registry it is parsed with, then
// registers a benchmark pair for each result. encodeSamples has to run first, since
// registerOurBenchmarks hands its variants on by reference, and they must outlive the benchmark
// run. The initialisers follow the order of the fields in SampleEncodings; several builders share
// a class, so a swap could compile and mislabel the samples.
SampleEncodings encodeSamples(const google::protobuf::DescriptorPool& pool) {
  const auto& commands = CommandRoot::extensionRegistry();
  return {
      variantsOf<MacOSCheckinResponse>("the check-in answer", sampleCheckinResponse, pool,
                                       commands),
      variantsOf<CommandResult>(
          "the inventory", [](int n) { return sampleInventoryResult(n); }, pool, commands),
      variantsOf<MacOSCheckinResponse>("the install answer", sampleInstallAnswer, pool, commands),
      variantsOf<MacOSCheckinRequest>("the check-in request", sampleCheckinRequest, pool, commands),
      variantsOf<Configuration>("the configuration with a certificate",
                                sampleCertificateConfiguration, pool, commands),
      variantsOf<RegistrationRequest>("the registration request", sampleRegistrationRequest, pool,
                                      RegistrationRoot::extensionRegistry())};
}

// Each lambda returns the field where the sample's builder put the variant's mark, so the two must
// change together. The explicit return type is needed: without it the lambda would return a copy
// and not convert to MarkOf. The names must match those of the other side up to "/Parse" and
// "/Serialise", or the ratio table leaves the pair out.
void registerOurBenchmarks(const SampleEncodings& samples) {
  const auto& commands = CommandRoot::extensionRegistry();
  registerPair<MacOSCheckinResponse>(
      "CheckinResponse", samples.checkinResponse, commands,
      [](const MacOSCheckinResponse& m) -> const std::string& {
        // installCommand marks the second of its two apps, hence index 1.
        return m.commandRequest()
            ->getExtension(InstallAppRequest::request())
            ->installAppsAtIndex(1)
            ->app()
            ->installUrl();
      },
      256);
  registerPair<CommandResult>(
      "InventoryResult", samples.inventoryResult, commands,
      [](const CommandResult& m) -> const std::string& {
        // The builder marks the last application's name.
        return m.getExtension(ApplicationInventoryResult::result())->installedApps().back()->name();
      },
      16);
  registerPair<MacOSCheckinResponse>(
      "InstallAnswer", samples.installAnswer, commands,
      [](const MacOSCheckinResponse& m) -> const std::string& {
        // This sample installs a single app, so the mark is at index 0.
        return m.commandRequest()
            ->getExtension(InstallAppRequest::request())
            ->installAppsAtIndex(0)
            ->app()
            ->installUrl();
      },
      1024);
  registerPair<MacOSCheckinRequest>(
      "CheckinRequest", samples.checkinRequest, commands,
      [](const MacOSCheckinRequest& m) -> const std::string& {
        return m.commandResult()->command()->commandUuid();
      },
      1024);
  registerPair<Configuration>(
      "CertificateConfiguration", samples.certificateConfiguration, commands,
      [](const Configuration& m) -> const std::string& {
        return m.getExtension(WifiConfiguration::configuration())->eapDetails()->username();
      },
      1024);
  registerPair<RegistrationRequest>(
      "RegistrationRequest", samples.registrationRequest, RegistrationRoot::extensionRegistry(),
      [](const RegistrationRequest& m) -> const std::string& {
        return m.getExtension(DeviceRegistrationRequest::request())
            ->deviceRegistrationDetail()
            ->rsn();
      },
      1024);
}
