/*
 * Sends an input to one of several readers, picked by its first byte, and reports the first
 * property that the outcome breaks. checkClientInput calls checkReader, which strips the selector
 * byte and hands the rest to a helper; the helper sets the accepted flag and, where there is a
 * property to compare, returns a message. A std::exception that leaves a reader is turned into a
 * failure text as well, so the caller has one string to look at.
 */
#include "fuzz/ClientInputChecks.h"

#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "Beaconer/checkin/OVCheckinPolicy.h"
#include "Beaconer/checkin/OVScriptInfo.h"
#include "app/core/OVTermsOfService.h"
#include "app/core/OVWebLoginCallback.h"
#include "foundation/crypto/OVCMSVerification.h"
#include "foundation/crypto/OVScriptPayload.h"
#include "foundation/runner/OVScript.h"
#include "foundation/runner/OVScriptResult.h"
#include "foundation/storage/OVAPNSToken.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVRegistrationModel.h"
#include "fuzz/ScriptSigningSeedCA.h"

namespace {

// The view borrows the bytes without copying them or adding a terminator, so a reader must go by
// its length, zero bytes included.
std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The first save is compared with the second, not with the input. A record may drop or change
// entries on the first load, but what it then saves has to be stable. A type used here must give a
// record for every dictionary, as the result is dereferenced directly.
template <class Record>
std::string checkRecord(const char* what, const OVPlistDictionary& dictionary) {
  const OVPlistDictionary saved =
      Record::initFromDictionary(dictionary)->dictionaryWithPropertiesOfObject();
  const OVPlistDictionary again =
      Record::initFromDictionary(saved)->dictionaryWithPropertiesOfObject();
  if (!(saved == again)) return std::string(what) + ": a record saved and loaded again differs";
  return "";
}

std::string checkRecords(std::span<const uint8_t> bytes, bool& accepted) {
  std::optional<OVPlistValue> plist = ovu_propertyListFromData(textOf(bytes));
  if (!plist || plist->dictionary() == nullptr) return "";
  // Accepted means that the bytes hold a dictionary, not that a record found its own keys in it.
  accepted = true;
  const OVPlistDictionary& dictionary = *plist->dictionary();
  // The braced list is built in full before the loop starts, so every record type is run even when
  // an earlier one fails; the first failure in list order is returned.
  for (const std::string& failure :
       {checkRecord<OVCheckinPolicy>("check-in policy", dictionary),
        checkRecord<OVScriptInfo>("script record", dictionary),
        checkRecord<OVScriptResult>("script result", dictionary),
        checkRecord<OVAPNSToken>("push token", dictionary),
        checkRecord<OVRegistrationModel>("registration record", dictionary)}) {
    if (!failure.empty()) return failure;
  }
  return "";
}

// The decrypted payload is checked as Beaconer checks a downloaded script, and its content read
// as the runner reads it.
bool readSignedScript(std::span<const uint8_t> bytes) {
  std::optional<std::vector<uint8_t>> content =
      decodeSignedDataValidatingRoot(bytes, bytesOf(kScriptSigningCA));
  // The result speaks for the signed data alone: content that validates but is no script still
  // gives true. The getters below are called just to run them on the input.
  if (!content) return false;
  if (OVScriptPtr script = OVScript::initWithPlistData(textOf(*content))) {
    script->getScript();
    script->getRunAsRoot();
  }
  return true;
}

void readScriptPayload(std::span<const uint8_t> bytes, bool& accepted) {
  std::optional<std::vector<uint8_t>> plaintext =
      decryptScriptPayload(bytes, kOVClientInputScriptKey);
  if (!plaintext) return;
  accepted = true;
  // The outcome is dropped, so a payload counts as accepted once it decrypts, whatever it holds.
  readSignedScript(*plaintext);
}

// derData stands to the left of the || so that it runs on every input. With the operands swapped,
// a valid signed script would skip the certificate reader.
void readSignedData(std::span<const uint8_t> bytes, bool& accepted) {
  accepted = readSignedScript(bytes);
  // The script signing certificate the server sends, in either encoding.
  accepted = derData(bytes).has_value() || accepted;
}

// Every byte is escaped, letters too, so nothing in a value can act as a separator: "a&" becomes
// "%61%26". The loop variable is unsigned because a negative char would index outside the table.
std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::string checkCallbackURL(std::span<const uint8_t> bytes, bool& accepted) {
  const std::string_view url = textOf(bytes);
  const std::optional<OVWebLoginCallback> callback = OVWebLoginCallback::parse(url);
  // The prefix test is case-sensitive, so parse is also required to refuse "ORVANE:".
  const bool callbackScheme = url.starts_with("orvane:");
  if (callback.has_value() != callbackScheme) {
    return "a URL is read as a callback exactly when its scheme is \"orvane\"";
  }
  if (!callback) return "";
  accepted = callback->token.has_value() && callback->uid.has_value();
  std::string again = "orvane://login?";
  if (callback->uid) again += "uid=" + escaped(*callback->uid) + "&";
  if (callback->token) again += "token=" + escaped(*callback->token);
  const std::optional<OVWebLoginCallback> reread = OVWebLoginCallback::parse(again);
  if (!reread || reread->uid != callback->uid || reread->token != callback->token) {
    return "a callback made again from the values it gave reads back to other values";
  }
  return "";
}

std::string checkTermsAnswer(std::span<const uint8_t> bytes, bool& accepted) {
  static constexpr long kStatuses[] = {200, 400, 401, 404, 500, 0};
  if (bytes.empty()) return "";
  OVHTTPTaskResult result;
  result.response = OVHTTPURLResponse{};
  // The modulo keeps any byte inside the table: with six statuses, a byte of 7 gives index 1 and
  // status 400.
  result.response->statusCode = kStatuses[bytes[0] % std::size(kStatuses)];
  result.data.assign(bytes.begin() + 1, bytes.end());
  const OVTermsOfService::Answer answer = OVTermsOfService::check(result);
  // The two sides must differ. Terms together with a reason give true == true, and neither of them
  // gives false == false; both are failures.
  if (answer.termsHTML.has_value() == !answer.failure.empty()) {
    return "a terms answer gives the terms or a reason, exactly one of them";
  }
  accepted = answer.termsHTML.has_value();
  return "";
}

std::string checkReader(std::span<const uint8_t> bytes, bool& accepted) {
  if (bytes.empty()) return "";
  const std::span<const uint8_t> input = bytes.subspan(1);
  // The modulo turns any byte into a listed reader, for example 8 % 5 = 3 for CallbackURL. The
  // count has to grow with the enum, or a new reader is never picked.
  switch (static_cast<OVClientInputReader>(bytes[0] % kOVClientInputReaderCount)) {
    case OVClientInputReader::Records:
      return checkRecords(input, accepted);
    case OVClientInputReader::ScriptPayload:
      readScriptPayload(input, accepted);
      return "";
    case OVClientInputReader::SignedData:
      readSignedData(input, accepted);
      return "";
    case OVClientInputReader::CallbackURL:
      return checkCallbackURL(input, accepted);
    case OVClientInputReader::TermsAnswer:
      return checkTermsAnswer(input, accepted);
  }
  return "";
}

}  // namespace

std::string checkClientInput(std::span<const uint8_t> bytes, bool* accepted) {
  bool taken = false;
  std::string failure;
  try {
    failure = checkReader(bytes, taken);
  } catch (const std::exception& e) {
    failure = std::string("a reader threw: ") + e.what();
  }
  // This also runs after an exception and then reports whatever the reader had set before it
  // threw.
  if (accepted != nullptr) *accepted = taken;
  return failure;
}
