/*
 * Builds the messages the benchmarks encode and parse, from fixed text and from values computed
 * out of an index, so that the same arguments give the same content on each call. Small helpers
 * make the repeated parts (identifiers, configurations, scripts, applications), and the public
 * functions assemble them into whole messages. Each public sample puts variantMark's text into
 * exactly one string field and keeps the rest constant, so its variants have equal lengths and
 * hold the mark at the same offset. The benchmarks depend on both, and the readers in
 * OursBench.cpp look for the mark in the field chosen here.
 */
#include "bench/SampleMessages.h"

#include <cstdio>
#include <string>

namespace {

// The buffer holds the 36 characters of a UUID and the closing zero. Index 0 gives
// 7f1c2b9e-4e5f-4a8b-9c1d-00002e3f4a5b. The arithmetic is unsigned, so a large index wraps instead
// of overflowing, and the first group alone already tells different indices apart.
std::string sampleUuid(int index) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-4e5f-4a8b-9c1d-%012x", 0x7f1c2b9eu + index,
                0x2e3f4a5bu * static_cast<unsigned>(index + 1));
  return text;
}

// Returns the builder, not the message, so that a caller can still add an extension before it
// calls build(). The index sets the identifier, UUID, priority and type together: index 11 gives
// priority 2 and type 11. The std::move lets the builder be moved out of the setter chain.
Configuration_Builder configuration(int index, const std::string& name) {
  return std::move(Configuration::builder()
                       .setIdentifier("com.example.configuration." + std::to_string(index))
                       .setUuid(sampleUuid(index))
                       .setName(name)
                       .setPriority(index % 3)
                       .setType(index % 45));
}

// The offset of 1000 keeps script UUIDs apart from those of the configurations, which use small
// indices. The URL repeats the script's own UUID, so both calls must use the same index. Versions
// cycle through 1 to 4.
std::shared_ptr<const Script> sampleScript(int index) {
  return Script::builder()
      .setId(90000 + index)
      .setUuid(sampleUuid(1000 + index))
      .setVersion(1 + index % 4)
      .setScriptUrl("https://mdm.example.com/agent/scripts/" + sampleUuid(1000 + index) +
                    "/payload.bin")
      .setKey("q8Jk2mV9xT4rB7nW1cZ5pL0sH3dF6gA8eY2uI9oK4jM=")
      .build();
}

// Holds the scripts numbered from firstScript up to firstScript + scripts - 1. A caller that wants
// distinct scripts in several configurations has to pass ranges that do not overlap, as
// sampleCheckinResponse does with 0 to 2 and 3 to 4.
std::shared_ptr<const Configuration> agentScripts(int index, int firstScript, int scripts) {
  auto payload = AgentScriptConfiguration::builder();
  for (int i = 0; i < scripts; ++i) payload.addScript(sampleScript(firstScript + i));
  return configuration(index, "Agent scripts " + std::to_string(index))
      .setExtension(AgentScriptConfiguration::configuration(), payload.build())
      .build();
}

// The index stays whole in the bundle id, which keeps it unique, while the vendor and version
// repeat. Index 40 gives com.example.vendor3.app40 with version 4.17.
std::shared_ptr<const App_AppIdentifier> sampleIdentifier(int index) {
  return App_AppIdentifier::builder()
      .setAppType(1)
      .setBundleId("com.example.vendor" + std::to_string(index % 37) + ".app" +
                   std::to_string(index))
      .setVersionId(std::to_string(index % 9) + "." + std::to_string(index % 23))
      .build();
}

// Two apps, of which only the second carries the mark. For variant 3 the URLs end in
// app0-2.4.1-v.pkg and app1-2.4.1-v0003.pkg; the bare "v" of the first cannot be taken for a mark,
// as it has no digits after it.
std::shared_ptr<const CommandRequest> installCommand(int variant) {
  auto install = InstallAppRequest::builder();
  for (int i = 0; i < 2; ++i) {
    install.addInstallApps(
        InstallAppRequest_InstallApp::builder()
            .setIdentifier(sampleIdentifier(i))
            .setAvailability(1)
            .setApp(App::builder()
                        .setIdentifier(sampleIdentifier(i))
                        .setName("Example Application " + std::to_string(i))
                        .setInstallUrl("https://cdn.example.com/packages/app" + std::to_string(i) +
                                       "-2.4.1-" + (i == 1 ? variantMark(variant) : "v") + ".pkg")
                        .setAppManaged(true)
                        .setAppRequired(i == 0)
                        .setInstallSize(48'213'504)
                        .setDisplayVersion("2.4.1")
                        .setDeveloperName("Example Developer")
                        .setMgmtType(1)
                        .build())
            .setSignature("3f7a9c0e5b2d4f61a8c7e9b0d1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4")
            .build());
  }
  return CommandRequest::builder()
      .setCommand(Command::builder().setType(9).setCommandUuid(sampleUuid(77)).build())
      .setPriority(5)
      .setExtension(InstallAppRequest::request(), install.build())
      .build();
}

// Spreads the values by different moduli so that neighbouring applications differ as entries of a
// real inventory would. Index 40 is managed, not hidden, has display version 5.17.4 and belongs to
// "Example Developer 3", the same number as the vendor in its bundle id, because both use index %
// 37.
std::shared_ptr<const ApplicationInformation> sampleApplication(int index) {
  return ApplicationInformation::builder()
      .setIdentifier(sampleIdentifier(index))
      .setName("Application " + std::to_string(index))
      .setAppManaged(index % 5 == 0)
      .setStaticSize(1'000'000ull + 7919ull * static_cast<uint64_t>(index))
      .setDynamicSize(4096ull * static_cast<uint64_t>(index % 100))
      .setDisplayVersion(std::to_string(1 + index % 9) + "." + std::to_string(index % 23) + ".4")
      .setDeveloperName("Example Developer " + std::to_string(index % 37))
      .setInstalledAppType(1)
      .setSourceType(2)
      .setHidden(index % 17 == 0)
      .build();
}

}  // namespace

// Five characters for any variant from 0 up: 7 gives v0007. The fixed width is what keeps the
// encodings of all variants equally long, as SampleVariants requires. The remainder holds the
// number to four digits, so marks repeat from variant 10000 on, where v0000 comes back.
std::string variantMark(int variant) {
  char text[8];
  std::snprintf(text, sizeof text, "v%04d", variant % 10000);
  return text;
}

// The largest mix of parts: single and repeated configurations, with and without extensions, and a
// command. Only installCommand receives the variant, so the mark sits in the install URL of its
// second app. The configurations take the indices 1 to 9, each once, which gives every one its own
// identifier and UUID.
std::shared_ptr<const MacOSCheckinResponse> sampleCheckinResponse(int variant) {
  // Kept as a builder because the loops below still add to it.
  auto response =
      MacOSCheckinResponse::builder()
          .setStatus(1)
          .setCheckinHash("9d5ed678fe57bcca610140957afab571b2f1c4a8e0d3b6c9f2a5d8e1b4c7f0a3")
          .setMacOsagentConfiguration(
              configuration(1, "Agent")
                  .setExtension(MacOSAgentConfiguration::configuration(),
                                MacOSAgentConfiguration::builder().setSyncInterval(240).build())
                  .build())
          .setScriptManagementConfiguration(
              configuration(2, "Script management")
                  .setExtension(ScriptManagementConfiguration::configuration(),
                                ScriptManagementConfiguration::builder()
                                    // A DER signing certificate of typical size.
                                    .setPublicKeySigningCertificate(ovpb::Bytes(1217, 0xA5))
                                    .setMaxResultsSize(65536)
                                    .setMaxRunTime(600)
                                    .build())
                  .build())
          .addAgentScriptConfiguration(agentScripts(3, 0, 3))
          .addAgentScriptConfiguration(agentScripts(4, 3, 2))
          .setCommandRequest(installCommand(variant));
  // Removed configurations carry only the common fields, with no extension.
  for (int i = 5; i < 7; ++i)
    response.addConfigurationsRemoved(configuration(i, "Removed").build());
  for (int i = 7; i < 10; ++i) {
    response.addOtherConfigurations(configuration(i, "Other " + std::to_string(i)).build());
  }
  return response.build();
}

// Makes applications - 1 plain entries and a last one with the mark as its name: with 3
// applications and variant 2 the names are Application 0, Application 1 and Application v0002. The
// count should be at least 1, since the last entry is added whatever the count.
std::shared_ptr<const CommandResult> sampleInventoryResult(int variant, int applications) {
  auto inventory = ApplicationInventoryResult::builder();
  for (int i = 0; i + 1 < applications; ++i) inventory.addInstalledApps(sampleApplication(i));
  // Starts from the ordinary application of that index and replaces just the name, so the other
  // fields keep the pattern of the list. It must stay last, because the benchmark reads the mark
  // from the back of the list.
  inventory.addInstalledApps(
      ApplicationInformation::builderWithPrototype(*sampleApplication(applications - 1))
          .setName("Application " + variantMark(variant))
          .build());
  return CommandResult::builder()
      .setCommand(Command::builder().setType(3).setCommandUuid(sampleUuid(3)).build())
      .setClientDeviceIdentifier("C02XK1JHJGH5-4f3e2d1c")
      .setStatus(1)
      .setPlatformType(5)  // this client's platform
      .setExtension(ApplicationInventoryResult::result(), inventory.build())
      .build();
}

// A command with a single small app, as a counterpart to the larger check-in answer. The
// identifier is built once and used for both the install entry and its app. The mark is part of
// the file name in the URL, as in tool-v0003.zip.
std::shared_ptr<const MacOSCheckinResponse> sampleInstallAnswer(int variant) {
  const auto identifier = App_AppIdentifier::builder()
                              .setAppType(2)
                              .setBundleId("com.example.new")
                              .setVersionId("1.0")
                              .build();
  auto install = InstallAppRequest::builder().addInstallApps(
      InstallAppRequest_InstallApp::builder()
          .setIdentifier(identifier)
          .setAvailability(1)
          .setApp(
              App::builder()
                  .setIdentifier(identifier)
                  .setName("Tool")
                  .setInstallUrl("https://127.0.0.1:41234/tool-" + variantMark(variant) + ".zip")
                  .setAppManaged(true)
                  .setAppRequired(false)
                  .build())
          .setSignature("3f7a9c0e5b2d4f61a8c7e9b0d1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4")
          .build());
  return MacOSCheckinResponse::builder()
      .setStatus(1)
      .setCheckinHash("hash-INSTALL-1")
      .setCommandRequest(
          CommandRequest::builder()
              .setCommand(Command::builder().setType(20).setCommandUuid("INSTALL-1").build())
              .setPriority(1)
              .setExtension(InstallAppRequest::request(), install.build())
              .build())
      .build();
}

// The client's side of a check-in: the device's details together with the result of an earlier
// command. The mark is in that command's UUID, as in command-v0003, two messages deep under the
// command result. The checkin hash looks variable but uses the fixed index 20, so it is the same
// for each variant.
std::shared_ptr<const MacOSCheckinRequest> sampleCheckinRequest(int variant) {
  return MacOSCheckinRequest::builder()
      .setDeviceDetails(DeviceRegistrationRequest_DeviceRegistrationDetail::builder()
                            .setPlatformType(5)
                            .setPlatformVersion("Debian GNU/Linux 12 (bookworm)")
                            .setDeviceModelName("ThinkPad X1 Carbon Gen 11")
                            .setRsn("PF3K2M7Q")
                            .setWifiMac("a4:5e:60:d2:1b:7c")
                            .setClientVersion("3.2.0 (3200)")
                            .setClientAppBundleId("com.orvane.tidewell")
                            .setLocale("en_GB")
                            .build())
      .setCheckinHash("hash-" + sampleUuid(20))
      .setCommandResult(CommandResult::builder()
                            .setCommand(Command::builder()
                                            .setType(20)
                                            .setCommandUuid("command-" + variantMark(variant))
                                            .build())
                            .setClientDeviceIdentifier("PF3K2M7Q-4f3e2d1c")
                            .setStatus(1)
                            .setPlatformType(5)
                            .setForceReportCommands(true)
                            .build())
      .build();
}

std::shared_ptr<const Configuration> sampleCertificateConfiguration(int variant) {
  // A DER CA certificate of 829 bytes.
  ovpb::Bytes certificate(829);
  // Fills the bytes with a fixed pattern, 7, 158, 53 and so on, each sum cut to its low eight
  // bits. As 151 is odd, the pattern repeats only after 256 bytes.
  for (size_t i = 0; i < certificate.size(); ++i)
    certificate[i] = static_cast<uint8_t>(i * 151 + 7);
  // The certificate is moved into its entry, so the local must not be read after this statement.
  auto eap = WifiConfiguration_EAPDetails::builder()
                 .addMethodTypes(2)
                 .setTtlsAuthType(4)
                 .setUsername("jane.doe." + variantMark(variant) + "@corp.example.com")
                 .setOuterIdentity("anonymous@corp.example.com")
                 .addTrustedServerCertificates(CertificateConfiguration_CertificateEntry::builder()
                                                   .setCertificate(std::move(certificate))
                                                   .setName("Example Corp Root CA")
                                                   .build())
                 .addTrustedServerCertificateNames("radius.corp.example.com")
                 .setAllowTrustExceptions(false)
                 .setUserPassword("correct-horse-battery")
                 .build();
  return configuration(11, "Corporate Wi-Fi")
      .setExtension(WifiConfiguration::configuration(),
                    WifiConfiguration::builder()
                        .setWifiType(3)
                        .setSsid("CorpNet")
                        .setHidden(false)
                        .setAutoJoin(true)
                        .setProxy(ProxyServer::builder()
                                      .setProxyType(2)
                                      .setHost("proxy.corp.example.com")
                                      .setPort(8080)
                                      .setUrl("https://proxy.corp.example.com/proxy.pac")
                                      .build())
                        .setEapDetails(eap)
                        .build())
      .build();
}

// The one sample whose extension is parsed with the registration registry. The mark ends the rsn
// field, as in PF3K2M7Q-v0003, while the client device identifier stays fixed; marking both would
// give the encoding a second copy of the mark, and only the first place found is checked.
std::shared_ptr<const RegistrationRequest> sampleRegistrationRequest(int variant) {
  auto registration =
      DeviceRegistrationRequest::builder()
          .setCredentials(RegistrationRequest_Credentials::builder()
                              .setUsername("jane.doe@corp.example.com")
                              .setPassword("correct-horse-battery")
                              .setClientId("tidewell")
                              .build())
          .setClientDeviceIdentifier("PF3K2M7Q-4f3e2d1c")
          .setTermsAccepted(true)
          .setDeviceRegistrationDetail(DeviceRegistrationRequest_DeviceRegistrationDetail::builder()
                                           .setPlatformType(5)
                                           .setPlatformVersion("Debian GNU/Linux 12 (bookworm)")
                                           .setDeviceModelName("ThinkPad X1 Carbon Gen 11")
                                           .setClientVersion("3.2.0 (3200)")
                                           .setClientAppBundleId("com.orvane.tidewell")
                                           .setLocale("en_GB")
                                           .setManufacturer("LENOVO")
                                           .setRsn("PF3K2M7Q-" + variantMark(variant))
                                           .setWifiMac("a4:5e:60:d2:1b:7c")
                                           .build())
          .setAccountDisplayname("Jane Doe")
          .build();
  // The details travel as an extension of the outer request, so a parser without the matching
  // registry entry could not give them back through getExtension.
  return RegistrationRequest::builder()
      .setType(1)
      .setExtension(DeviceRegistrationRequest::request(), registration)
      .build();
}
