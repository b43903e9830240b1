// libprotobuf's generated classes on the same encodings. The generated pool knows every
// extension of the schema, as the command registry does on our side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "bench/FreshMessages.h"
#include "bench/LibprotobufBench.h"
#include "command/command.pb.h"
#include "configurations/agent_configuration.pb.h"
#include "configurations/wifi_configuration.pb.h"
#include "macos/checkin.pb.h"
#include "registration/registration_requests.pb.h"

namespace {

// Points at one string deep inside a message, returned by reference to avoid a copy, so it is
// valid only while the message lives. Lambdas without captures convert to this type because
// callers of registerPair name M explicitly.
template <class M>
using MarkOf = const std::string& (*)(const M&);

// Gives null when the bytes do not parse. ParseFromArray takes its length as an int, hence the
// cast.
template <class M>
std::unique_ptr<M> parse(const std::vector<uint8_t>& bytes) {
  auto message = std::make_unique<M>();
  if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return nullptr;
  return message;
}

// Registers a parse and a serialise benchmark under names such as
// "CheckinResponse/Parse/libprotobuf". The bodies run later and hold `samples` by reference, so
// the samples must outlive the benchmark run.
template <class M>
void registerPair(const char* name, const SampleVariants& samples, MarkOf<M> markOf,
                  size_t batchSize) {
  const std::string prefix = name;
  benchmark::RegisterBenchmark((prefix + "/Parse/libprotobuf").c_str(), [&samples,
                                                                         markOf](benchmark::State&
                                                                                     state) {
    // A new message each round, in place of the one the round before parsed.
    std::optional<M> parsed;
    // `n` is the variant to parse next and `last` the one just parsed, which the check after the
    // loop needs because `n` has already moved on by then.
    size_t n = 0;
    size_t last = 0;
    bool parsedAll = true;
    for (auto _ : state) {
      const auto& bytes = samples.encodings[n];
      parsed.emplace();
      // Reading the mark each round ties the parsed message to its variant at little cost. The &&
      // skips the mark when the parse failed, and &= keeps one failure to the end without leaving
      // the loop.
      parsedAll &= parsed->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
                   samples.markRead(markOf(*parsed), n);
      last = n;
      // Wraps without a division: three variants give 0, 1, 2, 0 and so on.
      n = n + 1 == samples.count() ? 0 : n + 1;
    }
    // The full comparison writes the message out again, so it is done once, outside the timed
    // loop, on the last message only. `!parsed` covers a run that had no rounds.
    if (!parsedAll || !parsed || !samples.sameAs(parsed->SerializeAsString(), last)) {
      state.SkipWithError("the parse lost fields");
    }
    // Every round counts as the size of variant 0, whichever variant it handled.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples.encodings[0].size()));
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((prefix + "/Serialise/libprotobuf").c_str(), [&samples, batchSize](
                                                                                benchmark::State&
                                                                                    state) {
    FreshMessages<std::unique_ptr<M>> messages(
        state, [&](size_t n) { return parse<M>(samples.longerEncodings[n]); }, samples.count(),
        batchSize);
    std::string written;
    bool marksWritten = true;
    for (auto _ : state) {
      // A new string each round makes each write pay for its own buffer. Moving it out keeps the
      // last encoding for the check after the loop.
      std::string out;
      messages.next()->SerializeToString(&out);
      written = std::move(out);
      // variant() speaks of the message handed out last, so it must be read before the next call
      // of next().
      marksWritten &= samples.markWritten(written, messages.variant());
    }
    if (!marksWritten || !samples.sameAs(written, messages.variant())) {
      state.SkipWithError("the encoding is not that of the message written");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples.encodings[0].size()));
  })->Unit(benchmark::kMicrosecond);
}

// The last variant, once every variant, in both its encodings, was read back to its bytes.
template <class M>
std::unique_ptr<M> writtenBack(const SampleVariants& samples) {
  // With two variants the order is longer 0, plain 0, longer 1, plain 1, so the message returned
  // comes from the last plain encoding. The first mismatch gives null, and so does an empty sample
  // set.
  std::unique_ptr<M> message;
  for (size_t n = 0; n < samples.count(); ++n) {
    for (const auto* bytes : {&samples.longerEncodings[n], &samples.encodings[n]}) {
      message = parse<M>(*bytes);
      if (message == nullptr || !samples.sameAs(message->SerializeAsString(), n)) return nullptr;
    }
  }
  return message;
}

}  // namespace

// Each mark function picks a field that sits deep in its message, mostly behind an extension, so a
// payload left unparsed would not yield it. The closing number is the batch size, the count of
// messages made each time the timer is paused.
void registerLibprotobufBenchmarks(const SampleEncodings& samples) {
  registerPair<ov::MacOSCheckinResponse>(
      "CheckinResponse", samples.checkinResponse,
      [](const ov::MacOSCheckinResponse& m) -> const std::string& {
        // Index 1 is the second app, so the sample must hold at least two.
        return m.commandrequest()
            .GetExtension(ov::InstallAppRequest::request)
            .installapps(1)
            .app()
            .installurl();
      },
      256);
  registerPair<ov::CommandResult>(
      "InventoryResult", samples.inventoryResult,
      [](const ov::CommandResult& m) -> const std::string& {
        const auto& inventory = m.GetExtension(ov::ApplicationInventoryResult::result);
        // Takes the last app in the list, which must therefore not be empty.
        return inventory.installedapps(inventory.installedapps_size() - 1).name();
      },
      16);
  registerPair<ov::MacOSCheckinResponse>(
      "InstallAnswer", samples.installAnswer,
      [](const ov::MacOSCheckinResponse& m) -> const std::string& {
        return m.commandrequest()
            .GetExtension(ov::InstallAppRequest::request)
            .installapps(0)
            .app()
            .installurl();
      },
      1024);
  registerPair<ov::MacOSCheckinRequest>(
      "CheckinRequest", samples.checkinRequest,
      [](const ov::MacOSCheckinRequest& m) -> const std::string& {
        return m.commandresult().command().commanduuid();
      },
      1024);
  registerPair<ov::Configuration>(
      "CertificateConfiguration", samples.certificateConfiguration,
      [](const ov::Configuration& m) -> const std::string& {
        return m.GetExtension(ov::WifiConfiguration::configuration).eapdetails().username();
      },
      1024);
  registerPair<ov::RegistrationRequest>(
      "RegistrationRequest", samples.registrationRequest,
      [](const ov::RegistrationRequest& m) -> const std::string& {
        return m.GetExtension(ov::DeviceRegistrationRequest::request)
            .deviceregistrationdetail()
            .rsn();
      },
      1024);
}

// The payloads must arrive typed, not among the unknown fields, for the work to be the same.
bool libprotobufAgrees(const SampleEncodings& samples, std::string& why) {
  // The samples are checked in turn and the first to fail is named in `why`, which is left
  // untouched on success.
  auto checkin = writtenBack<ov::MacOSCheckinResponse>(samples.checkinResponse);
  // Matching bytes are not proof enough: libprotobuf writes unknown fields back as well, so an
  // extension it did not recognise could still survive the round trip. HasExtension is true only
  // when the payload was parsed as its type.
  if (checkin == nullptr ||
      !checkin->commandrequest().HasExtension(ov::InstallAppRequest::request) ||
      !checkin->agentscriptconfiguration(0).HasExtension(
          ov::AgentScriptConfiguration::configuration)) {
    why = "the check-in answer";
    return false;
  }
  auto inventory = writtenBack<ov::CommandResult>(samples.inventoryResult);
  if (inventory == nullptr || !inventory->HasExtension(ov::ApplicationInventoryResult::result)) {
    why = "the inventory result";
    return false;
  }
  auto install = writtenBack<ov::MacOSCheckinResponse>(samples.installAnswer);
  if (install == nullptr ||
      !install->commandrequest().HasExtension(ov::InstallAppRequest::request)) {
    why = "the install answer";
    return false;
  }
  // No extension is looked up in this message, so the round trip alone decides.
  if (writtenBack<ov::MacOSCheckinRequest>(samples.checkinRequest) == nullptr) {
    why = "the check-in request";
    return false;
  }
  auto configuration = writtenBack<ov::Configuration>(samples.certificateConfiguration);
  if (configuration == nullptr ||
      !configuration->HasExtension(ov::WifiConfiguration::configuration)) {
    why = "the configuration with a certificate";
    return false;
  }
  auto registration = writtenBack<ov::RegistrationRequest>(samples.registrationRequest);
  if (registration == nullptr ||
      !registration->HasExtension(ov::DeviceRegistrationRequest::request)) {
    why = "the registration request";
    return false;
  }
  return true;
}
