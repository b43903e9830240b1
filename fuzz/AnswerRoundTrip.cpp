/*
 * Runs the same bytes through a table of message decoders and checks that whatever parses survives
 * being encoded and parsed again. One template does the work for each pair of message type and
 * registry, and the table holds its instances as plain function pointers. checkAnswerRoundTrips
 * stops at the first failure, while countDecodersAccepting goes through the whole table and looks
 * only at whether the first parse succeeded.
 */
#include "fuzz/AnswerRoundTrip.h"

#include <memory>

#include "protocol/command/CommandRoot.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/macos/MacosRoot.h"
#include "protocol/registration/RegistrationRoot.h"
#include "protocol/runtime/ProtocolBufferException.h"

namespace {

struct Decoder {
  const char* what;
  std::string (*roundTrip)(std::span<const uint8_t>, const char* what, bool* accepted);
};

// The registry is a template argument so that every instance fits the function pointer in Decoder.
// An empty result means refused or passed; the accepted flag tells the two apart.
template <class M, const ovpb::ExtensionRegistry& (*Registry)()>
std::string roundTrip(std::span<const uint8_t> bytes, const char* what, bool* accepted) {
  const ovpb::ExtensionRegistry& registry = Registry();
  std::shared_ptr<const M> first;
  try {
    first = M::parseFromData(bytes, registry);
  } catch (const ovpb::ProtocolBufferException&) {
    // The flag stays untouched on refusal, so the caller has to set it to false beforehand.
    return "";
  }
  *accepted = true;
  const ovpb::Bytes encoded = first->data();
  std::shared_ptr<const M> second;
  try {
    second = M::parseFromData(encoded, registry);
  } catch (const ovpb::ProtocolBufferException& e) {
    return std::string(what) + ": our own encoding is refused: " + e.kind() + " " + e.reason();
  }
  // Equality is asked both ways so that an isEqual that holds in one direction only is noticed.
  if (!first->isEqual(*second) || !second->isEqual(*first)) {
    return std::string(what) + ": the message parsed back differs";
  }
  if (first->hash() != second->hash()) return std::string(what) + ": equal messages hash apart";
  // The comparison is with our first encoding and not with the input, since a valid message can
  // arrive encoded differently, for example with its fields in another order.
  if (second->data() != encoded) return std::string(what) + ": the second encoding differs";
  if (first->description() != second->description() ||
      first->redactedDescription() != second->redactedDescription()) {
    return std::string(what) + ": the printed form differs";
  }
  return "";
}

// The check-in engine decodes every answer with the configurations registry, and an answer
// with a command once more with the command registry; the answer to a script results upload
// uses the configurations registry too; enrolment answers use the registration registry.
constexpr Decoder kDecoders[] = {
    {"check-in answer, configurations registry",
     roundTrip<MacOSCheckinResponse, &ConfigurationsRoot::extensionRegistry>},
    {"check-in answer, command registry",
     roundTrip<MacOSCheckinResponse, &CommandRoot::extensionRegistry>},
    {"script results answer, configurations registry",
     roundTrip<AgentScriptsExecutionResultResponse, &ConfigurationsRoot::extensionRegistry>},
    {"enrolment answer, registration registry",
     roundTrip<RegistrationResponse, &RegistrationRoot::extensionRegistry>},
};

}  // namespace

std::string checkAnswerRoundTrips(std::span<const uint8_t> bytes) {
  for (const Decoder& decoder : kDecoders) {
    bool accepted = false;
    std::string failure = decoder.roundTrip(bytes, decoder.what, &accepted);
    if (!failure.empty()) return failure;
  }
  return "";
}

int countDecodersAccepting(std::span<const uint8_t> bytes) {
  int count = 0;
  for (const Decoder& decoder : kDecoders) {
    bool accepted = false;
    // The failure text is dropped here: a decoder counts once its first parse succeeds, even if a
    // later step of the round trip fails.
    decoder.roundTrip(bytes, decoder.what, &accepted);
    if (accepted) ++count;
  }
  return count;
}
