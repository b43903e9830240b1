/*
 * Gives the same bytes to a series of readers in turn, with no selector byte, so one input
 * exercises them all. The registry and the wrapped script are written back and loaded again, and a
 * difference becomes the returned message. The other readers are run with their values discarded,
 * so trouble in them shows as a crash or an exception, which is not caught here. Each reader has
 * its own acceptance slot, and the slots are added up for a caller that asks.
 */
#include "fuzz/RunnerFileChecks.h"

#include <string_view>

#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "foundation/crypto/OVCMSVerification.h"
#include "foundation/runner/OVScript.h"
#include "foundation/runner/OVScriptResult.h"
#include "foundation/runner/OVWrappedCert.h"
#include "foundation/runner/OVWrappedCommand.h"
#include "foundation/runner/OVWrappedScript.h"
#include "foundation/storage/OVPropertyList.h"
#include "fuzz/ScriptSigningSeedCA.h"

namespace {

// The key is fixed so that an input behaves the same in every run. As a string_view it is 16 bytes
// long, without a terminator.
constexpr std::string_view kKey = "0123456789ABCDEF";

std::span<const uint8_t> keyBytes() {
  return {reinterpret_cast<const uint8_t*>(kKey.data()), kKey.size()};
}

std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The sizes are compared first because the loop tests only the left iterator against its end; a
// shorter right side would be read past its last entry. Records count as the same when their keys
// and descriptions match.
bool sameRecords(const OVPackageRegistryArchive::Packages& left,
                 const OVPackageRegistryArchive::Packages& right) {
  if (left.size() != right.size()) return false;
  for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
    if (l->first != r->first || l->second->description() != r->second->description()) {
      return false;
    }
  }
  return true;
}

// The script content dictionary, as the runner reads the signed content.
void readScript(std::span<const uint8_t> bytes, bool& accepted) {
  OVScriptPtr script = OVScript::initWithPlistData(textOf(bytes));
  if (!script) return;
  accepted = true;
  script->getScript();
  script->getRunAsRoot();
  // The written form is discarded here, unlike for the wrapped script, which is loaded again and
  // compared.
  script->serializeToPlist();
}

// The decrypted payload as Beaconer checks it, and the content it gives as the runner reads it.
bool readSignedScript(std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> root(reinterpret_cast<const uint8_t*>(kScriptSigningCA.data()),
                                      kScriptSigningCA.size());
  std::optional<std::vector<uint8_t>> content = decodeSignedDataValidatingRoot(bytes, root);
  if (!content) return false;
  // This flag only satisfies the parameter of readScript. The function answers for the signature,
  // so validated content that is no script still returns true.
  bool script = false;
  readScript(*content, script);
  return true;
}

std::string checkRegistry(std::span<const uint8_t> bytes, bool& accepted) {
  std::optional<OVPackageRegistryArchive::Packages> packages =
      OVPackageRegistryArchive::packagesFromArchive(textOf(bytes));
  if (!packages) return "";
  accepted = true;
  std::optional<std::string> again = OVPackageRegistryArchive::archivedData(*packages);
  // A registry that loaded must also be writable, so this is a failure. checkWrappedScript treats
  // the same situation as a pass.
  if (!again) return "a registry that loaded cannot be archived again";
  std::optional<OVPackageRegistryArchive::Packages> reloaded =
      OVPackageRegistryArchive::packagesFromArchive(*again);
  if (!reloaded) return "a registry archived again does not load";
  if (!sameRecords(*packages, *reloaded)) return "a registry archived again loads other records";
  return "";
}

void readCommand(std::span<const uint8_t> bytes, bool& accepted) {
  OVWrappedCommandPtr command = OVWrappedCommand::wrappedCommandWithPlistData(textOf(bytes));
  if (!command) return;
  accepted = true;
  command->getSafeCommandType();
  command->getSafeCommandResult();
  command->validateSignature(keyBytes());
  command->plistData();
  // The lists are read from the payload whatever the signature says, so that the fuzzer
  // reaches their readers without forging signatures.
  if (const std::vector<uint8_t>* data = command->getSafeDataForKey("data")) {
    // Each list reader gets the same entry, so each has to cope with bytes laid out for another
    // one.
    OVWrappedCommand::installItemsFromData(*data);
    OVWrappedCommand::installResultsFromData(*data);
    OVWrappedCommand::inventoryItemsFromData(*data);
  }
}

// A wrapped script that loads and can be written must load again from what was written to the
// same dictionary.
std::string checkWrappedScript(std::span<const uint8_t> bytes, bool& accepted) {
  OVWrappedScriptPtr wrapped = OVWrappedScript::wrappedScriptWithPlist(textOf(bytes));
  if (!wrapped) return "";
  accepted = true;
  wrapped->getConfigUUID();
  wrapped->getScriptUUID();
  // The signed script inside goes through the signature check as well, but its outcome changes
  // neither the accepted flag nor the returned message.
  if (const OVPlistData* signedScript = wrapped->getScript()) readSignedScript(*signedScript);
  std::optional<std::string> again = wrapped->plistData();
  if (!again) return "";
  OVWrappedScriptPtr reread = OVWrappedScript::wrappedScriptWithPlist(*again);
  // The whole wrapper dictionaries are compared, so entries that the getters above do not touch
  // must survive the rewrite too.
  if (!reread || reread->wrapper() != wrapped->wrapper()) {
    return "a wrapped script written again loads another dictionary";
  }
  return "";
}

void readScriptResult(std::span<const uint8_t> bytes, bool& accepted) {
  std::optional<OVPlistValue> plist = ovu_propertyListFromData(textOf(bytes));
  if (!plist || plist->dictionary() == nullptr) return;
  std::shared_ptr<OVScriptResult> result = OVScriptResult::initFromDictionary(*plist->dictionary());
  // A record is built from any dictionary, so loading proves little; the input is accepted only if
  // a script result is present in it.
  accepted = result->scriptResult().has_value();
}

void readCertificate(std::span<const uint8_t> bytes, bool& accepted) {
  OVWrappedCertPtr certificate = OVWrappedCert::wrappedCertificateWithPlistData(textOf(bytes));
  if (!certificate) return;
  // Set before the key is used, so accepted says that the wrapper loaded and nothing about whether
  // a certificate came out of it.
  accepted = true;
  certificate->getCertificate(keyBytes());
  certificate->plistData();
}

}  // namespace

std::string checkRunnerFileReaders(std::span<const uint8_t> bytes, int* readersAccepting) {
  // The slots must start as false because a reader that refuses its input returns without writing
  // to its own.
  bool accepted[8] = {};
  std::string failure = checkRegistry(bytes, accepted[0]);
  readCommand(bytes, accepted[1]);
  readCertificate(bytes, accepted[2]);
  // This reader gets the raw input here, whereas readCommand reaches it only through the "data"
  // entry of a command that loaded.
  accepted[3] = OVWrappedCommand::installResultsFromData(bytes).has_value();
  std::string scriptFailure = checkWrappedScript(bytes, accepted[4]);
  // Both checks have run by now; if both failed, the registry's message is the one kept.
  if (failure.empty()) failure = scriptFailure;
  readScript(bytes, accepted[5]);
  readScriptResult(bytes, accepted[6]);
  accepted[7] = readSignedScript(bytes);
  if (readersAccepting != nullptr) {
    *readersAccepting = 0;
    // Each slot adds 0 or 1, so an input taken by the command reader and the wrapped-script reader
    // alone gives 2.
    for (bool reader : accepted) *readersAccepting += reader;
  }
  return failure;
}
