#include "fuzz/RunnerFileChecks.h"

#include <string_view>

#include "Beaconer/packages/OVPackageInfoList.h"
#include "foundation/runner/OVWrappedCert.h"
#include "foundation/runner/OVWrappedCommand.h"

namespace {

constexpr std::string_view kKey = "0123456789ABCDEF";

std::span<const uint8_t> keyBytes() {
  return {reinterpret_cast<const uint8_t*>(kKey.data()), kKey.size()};
}

std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool sameRecords(const OVPackageInfoList::Packages& left,
                 const OVPackageInfoList::Packages& right) {
  if (left.size() != right.size()) return false;
  for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
    if (l->first != r->first || l->second->description() != r->second->description()) {
      return false;
    }
  }
  return true;
}

std::string checkRegistry(std::span<const uint8_t> bytes, bool& accepted) {
  std::optional<OVPackageInfoList::Packages> packages =
      OVPackageInfoList::packagesFromArchive(textOf(bytes));
  if (!packages) return "";
  accepted = true;
  std::optional<std::string> again = OVPackageInfoList::archivedData(*packages);
  if (!again) return "a registry that loaded cannot be archived again";
  std::optional<OVPackageInfoList::Packages> reloaded =
      OVPackageInfoList::packagesFromArchive(*again);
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
    OVWrappedCommand::installItemsFromData(*data);
    OVWrappedCommand::installResultsFromData(*data);
    OVWrappedCommand::inventoryItemsFromData(*data);
  }
}

void readCertificate(std::span<const uint8_t> bytes, bool& accepted) {
  OVWrappedCertPtr certificate = OVWrappedCert::wrappedCertificateWithPlistData(textOf(bytes));
  if (!certificate) return;
  accepted = true;
  certificate->getCertificate(keyBytes());
  certificate->plistData();
}

}  // namespace

std::string checkRunnerFileReaders(std::span<const uint8_t> bytes, int* readersAccepting) {
  bool accepted[4] = {};
  std::string failure = checkRegistry(bytes, accepted[0]);
  readCommand(bytes, accepted[1]);
  readCertificate(bytes, accepted[2]);
  accepted[3] = OVWrappedCommand::installResultsFromData(bytes).has_value();
  if (readersAccepting != nullptr) {
    *readersAccepting = accepted[0] + accepted[1] + accepted[2] + accepted[3];
  }
  return failure;
}
