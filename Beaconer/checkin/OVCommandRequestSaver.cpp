/*
 * Turns a server command into a command file that the runner picks up from its input folder. An
 * inventory command becomes a file directly. An install command is first decided by the ledger,
 * then downloaded package by package, checked against the announced digest and gathered into one
 * command. takeInstallCommand() may do the deciding early and park the downloads in taken_ under
 * the command's UUID; saveCommandRequest() later collects them there, or does the deciding itself
 * when it finds none. A package that fails on its way goes through fail(), which keeps the notes,
 * the ledger, the notification and the caller's list in step.
 */
#include "Beaconer/checkin/OVCommandRequestSaver.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/crypto/OVCommandSigningKey.h"
#include "foundation/crypto/OVDigest.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/runner/OVRunnerFileNames.h"
#include "foundation/runner/OVWrappedCommand.h"
#include "foundation/storage/OVApplicationData.h"

namespace fs = std::filesystem;

namespace {

// The four bytes that open a zip archive with at least one entry. An empty archive starts
// differently and is therefore turned down as well.
constexpr std::array<char, 4> kZipSignature = {'P', 'K', 3, 4};
// A command naming this many packages or more gives the memory its parse and its take freed back
// to the system.
constexpr size_t kManyPackages = 1000;

// The result is false in every case, so a function returning bool can end with it in one
// statement; those returning an optional call it and then return nothing.
bool refuse(OVError* error, const std::string& description) {
  ovu_setError(error, kOVProtocolErrorDomain, kOVProtocolErrorUnexpectedAnswer, description);
  return false;
}

// Through the staging folder, so that the runner watching its input folder sees the file whole.
bool saveForRunner(const OVWrappedCommand& command, const fs::path& file,
                   const OVSettings& settings) {
  // A command that cannot be serialized gives false before the runner's folders are touched.
  std::optional<std::string> data = command.plistData();
  return data && ovu_writeRunnerFile(settings, "root", file, *data);
}

// Upper and lower case give the same value, 10 for both 'a' and 'A'; -1 marks a character that is
// no hex digit, which the caller must test before shifting.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A notes object given by the caller is shared; otherwise one is made here. The other methods
// dereference context_.notes without a test and rely on this.
OVCommandRequestSaver::OVCommandRequestSaver(OVCommandContext context)
    : context_(std::move(context)) {
  if (!context_.notes) context_.notes = std::make_shared<OVPackageNotes>(context_.settings);
}

// Two digits make one byte, and an odd length gets a leading zero: "abc" is read as "0abc" and
// gives 0x0a, 0xbc. One bad digit rejects the whole string, while an empty string gives an empty
// vector rather than nothing.
std::optional<std::vector<uint8_t>> OVCommandRequestSaver::dataWithHexString(std::string_view hex) {
  std::string text = hex.size() % 2 ? "0" + std::string(hex) : std::string(hex);
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      OVLog::log(OVLogLevelError,
                 "dataWithHexString: String should be all hex digits: %@ (bad digit around %@)",
                 std::string(hex), i);
      return std::nullopt;
    }
    // The first digit fills the upper four bits: "9f" gives 9 * 16 + 15 = 159.
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

// False with *error means that the command as a whole could not be carried out. Packages that fail
// one by one do not make it false: they are added to `failed`, and the install still returns true,
// even if none of them reached the runner.
bool OVCommandRequestSaver::saveCommandRequest(const CommandRequest& request, std::stop_token stop,
                                               OVError* error, std::vector<std::string>* failed) {
  const int32_t type = request.command()->type();
  const std::optional<OVCommandType> commandType = ovu_commandType(type);
  // Two lookups in a row: the number must be a known command type, and that type must be one the
  // runner has a counterpart for. Missing either ends in the same refusal.
  const std::optional<OVWrappedCommandType> runnerType =
      commandType ? ovu_runnerCommandType(*commandType) : std::nullopt;
  if (!runnerType) {
    return refuse(error, "saveCommandWithType: the command with type " + std::to_string(type) +
                             " is not supported");
  }
  const std::optional<fs::path> file = commandFileFor(request, error);
  if (!file) return false;
  std::error_code ignored;
  // A repeated command whose file is still waiting counts as done, so nothing is downloaded twice.
  // The link itself is examined, not its target, so a dangling link also counts as present.
  if (fs::symlink_status(*file, ignored).type() != fs::file_type::not_found) {
    OVLog::log(OVLogLevelDebug,
               "saveCommandWithType: the plist for the command %@ has been created "
               "already",
               type);
    return true;
  }

  switch (*runnerType) {
    case OVWrappedCommandTypeInventory: {
      OVWrappedCommandPtr command = OVWrappedCommand::wrappedCommandInventory(context_.settings);
      if (!command) {
        return refuse(error, "saveCommandWithType: the command wrapper was not created");
      }
      if (!saveForRunner(*command, *file, context_.settings)) {
        return refuse(error,
                      "saveCommandWithType: the output command file was not written succesfully");
      }
      return true;
    }
    case OVWrappedCommandTypeInstall:
      return saveInstallCommand(request, *file, stop, error, failed);
    // The runner takes certificates from their own file, never from a command.
    case OVWrappedCommandTypeCertificate:
      // Leaves the switch for the refusal below, which reports the type as unsupported.
      break;
  }
  return refuse(error, "saveCommandWithType: the command with type " + std::to_string(type) +
                           " is not supported");
}

// Works out where the command's file belongs, without looking whether it exists; both callers test
// that themselves. The input folder must already be there, as it is not created here.
std::optional<fs::path> OVCommandRequestSaver::commandFileFor(const CommandRequest& request,
                                                              OVError* error) const {
  const fs::path input = getScriptsInputDirectoryURL(context_.settings, "root", std::nullopt);
  std::error_code ignored;
  if (input.empty() || !fs::is_directory(input, ignored)) {
    refuse(error, "saveCommandWithType: the output directory doesn't exist");
    return std::nullopt;
  }
  // The identifier comes from the server and becomes part of a path.
  const std::optional<std::string> name =
      ovu_wrappedCommandFileName(request.command()->commandUuid());
  if (!name) {
    refuse(error, "saveCommandWithType: the command UUID cannot name a file");
    return std::nullopt;
  }
  return input / *name;
}

// Decides an install command's packages ahead of saveCommandRequest() and swaps `request` for a
// small one without the package list. Other command types, and requests that cannot be read, leave
// `request` as it was, so that the later call can still report the problem. The returned
// identifiers cover the ledger's refusals and also packages that failed because no install is
// possible.
std::vector<std::string> OVCommandRequestSaver::takeInstallCommand(
    std::shared_ptr<const CommandRequest>& request) {
  std::vector<std::string> refused;
  const int32_t number = request->command()->type();
  const std::optional<OVCommandType> type = ovu_commandType(number);
  if (!type) return refused;
  switch (*type) {
    case OVCommandType::InstallApplication:
      break;
    case OVCommandType::Idle:
    case OVCommandType::Inventory:
    case OVCommandType::Unregister:
    case OVCommandType::PushToken:
    case OVCommandType::ApplicationStatus:
      return refused;
  }
  // What saveCommandRequest() refuses, or finds done, it reports itself.
  OVError ignored;
  // The file is looked for before the ledger is asked: a command already written for the runner
  // must not have its packages decided a second time.
  const std::optional<fs::path> file = commandFileFor(*request, &ignored);
  std::error_code absent;
  if (!file || fs::symlink_status(*file, absent).type() != fs::file_type::not_found) {
    return refused;
  }
  std::optional<std::vector<OVPackageLedger::Request>> requests = readPackages(*request, &ignored);
  if (!requests) return refused;
  // A copy, since the next step lets the old request go and the UUID is still needed as the key in
  // taken_.
  const std::string uuid = request->command()->commandUuid();
  // Counted now because the list is moved away below. 1000 packages count as many, 999 do not.
  const bool many = requests->size() >= kManyPackages;
  // Type, UUID and priority are carried over, the install extension is not. readPackages() would
  // refuse this request, so from here on the entry in taken_ is what lets saveInstallCommand() go
  // on. The memory of the old request is freed once nobody else holds it.
  request = CommandRequest::builder()
                .setCommand(Command::builder().setType(number).setCommandUuid(uuid).build())
                .setPriority(request->priority())
                .build();
  // The parse's pages, freed, stay the process's until given back: the registry's rewrite in the
  // take does not fill the same holes.
  if (many) ovu_returnFreedMemory();
  std::vector<Download> downloads = takePackages(uuid, std::move(*requests), &refused);
  // What the registry's rewrite held is freed, and the downloads that follow need little.
  if (many) ovu_returnFreedMemory();
  // The lock covers just the map, not the slow deciding before it. An empty list is stored too: it
  // tells saveInstallCommand() that the packages were decided and nothing is left to download. A
  // UUID already in the map keeps its first list.
  std::lock_guard lock(takenMutex_);
  taken_.emplace(uuid, std::move(downloads));
  return refused;
}

// Gives the reason as text for logs and reports, or nothing when both the key and the runner's job
// are in place. The key is looked at first, so if both are missing the reason names the key.
std::optional<std::string> OVCommandRequestSaver::whyNoInstallIsPossible() const {
  OVError keyError;
  // The key is read just to learn whether it can be; its value is dropped here.
  if (!ovu_readCommandSigningKey(context_.settings, &keyError)) {
    return "the command signing key " + context_.settings->commandSigningKeyFile.string() +
           " cannot be read (" + keyError.description +
           "). The key comes with the privileged runner's installation: an administrator "
           "installs the runner, or provides the key file, on this computer";
  }
  const fs::path job = ovu_runnerJobFile(context_.settings);
  std::error_code absent;
  if (job.empty() || !fs::exists(job, absent)) {
    return "the privileged runner's job " + job.string() +
           " is not installed, so nothing would take the packages. An administrator installs "
           "the runner on this computer; Tidewell then installs its job at its next start";
  }
  return std::nullopt;
}

// Collects what the command asks for without deciding anything, so a failure here leaves the
// ledger untouched. The cache folder is created on the way if needed, because the downloads will
// be stored in it.
std::optional<std::vector<OVPackageLedger::Request>> OVCommandRequestSaver::readPackages(
    const CommandRequest& request, OVError* error) {
  const fs::path cache = getPackageCacheDirectoryURL(context_.settings);
  if (cache.empty() || !ovu_createDirectory(cache, kOVPrivateFolderMode, error)) {
    // With an empty path the call that creates the folder is skipped, so nothing has filled in the
    // error yet.
    if (cache.empty()) ovu_setPOSIXError(error, ENOENT, "There is no package cache folder");
    return std::nullopt;
  }
  if (!request.hasExtension(InstallAppRequest::request())) {
    refuse(error, "saveCommandWithType: the install command doesn't have an extension");
    return std::nullopt;
  }
  const std::shared_ptr<const InstallAppRequest> install =
      request.getExtension(InstallAppRequest::request());
  if (install->installApps().empty()) {
    refuse(error, "saveCommandWithType: the application number should not be 0");
    return std::nullopt;
  }
  return requestsOf(*install);
}

// Lets the ledger decide, then records the taken packages under their command before handing back
// their downloads. If no install is possible or the record cannot be written, the taken packages
// all fail with that one reason and the result is empty. `refused` may be null; the failures are
// then still noted and announced.
std::vector<OVCommandRequestSaver::Download> OVCommandRequestSaver::takePackages(
    const std::string& uuid, std::vector<OVPackageLedger::Request> requests,
    std::vector<std::string>* refused) {
  // Checked before anything is downloaded: a cache that nothing will ever take could fill the
  // disk.
  const std::optional<std::string> impossible = whyNoInstallIsPossible();
  // Announced when their downloads begin (saveInstallCommand()), after the server was told the
  // command was taken: a command of thousands of packages is acknowledged without waiting for
  // their notifications.
  std::vector<Download> taken = decidePackages(std::move(requests), refused, false);
  // Nothing was taken, so there is neither a record to write nor a package to fail.
  if (taken.empty()) return taken;
  std::optional<std::string> whyNot = impossible;
  if (!whyNot) {
    std::vector<std::string> bundleIDs;
    for (const Download& download : taken) bundleIDs.push_back(download.package.bundleID);
    OVError noteError;
    // The record has to exist before the first download starts: a launch that ends midway is
    // recognised by it later.
    if (context_.notes->taken(uuid, bundleIDs, &noteError)) return taken;
    whyNot = "the record of their command " + OVPackageNotes::plistURL(context_.settings).string() +
             " cannot be written (" + noteError.description +
             "), and without it a launch that ended on their way could not report them. The "
             "application data folder needs room and write access";
  }
  OVLog::log(OVLogLevelError,
             "The %@ packages of the Install Application command %@ are not installed and are "
             "reported failed to the server: %@",
             taken.size(), uuid, *whyNot);
  std::vector<std::string> failed;
  // Collected in a local list first, because fail() needs a list to add to even when the caller
  // passed none.
  for (const Download& download : taken) fail(uuid, download.package, *whyNot, failed);
  // One call after the loop covers the whole batch, since fail() does not ask for the write
  // itself.
  context_.notes->writeFailures();
  if (refused) refused->insert(refused->end(), failed.begin(), failed.end());
  return {};
}

// Runs in a fixed order: collect the downloads, fetch and check them, record the hand-off, write
// the command file, then announce the installation. A package dropping out at one of these steps
// is added to `failed`, and the others go on where they can. False is returned just when the
// request itself cannot be read.
bool OVCommandRequestSaver::saveInstallCommand(const CommandRequest& request, const fs::path& file,
                                               std::stop_token stop, OVError* error,
                                               std::vector<std::string>* failed) {
  std::vector<std::string> ignored;
  // Gives the steps below a list to add to, whether or not the caller asked for one.
  std::vector<std::string>& ended = failed != nullptr ? *failed : ignored;
  // Whichever way the packages end here, why those that failed did is on disk when it returns.
  struct FailuresWritten {
    // The destructor does the writing, so the early returns below need no call of their own. It is
    // declared before the packages are taken, so failures from that step are covered too.
    OVPackageNotes& notes;
    ~FailuresWritten() { notes.writeFailures(); }
  } failuresWritten{*context_.notes};
  // Unset means that nobody took this command's packages yet; set but empty means they were
  // decided and none is left. Only the first case reads the request.
  std::optional<std::vector<Download>> taken;
  {
    std::lock_guard lock(takenMutex_);
    if (auto found = taken_.find(request.command()->commandUuid()); found != taken_.end()) {
      taken = std::move(found->second);
      // The entry is used up here, so the downloads of one take are worked through once.
      taken_.erase(found);
    }
  }
  const std::string& uuid = request.command()->commandUuid();
  if (!taken) {
    std::optional<std::vector<OVPackageLedger::Request>> requests = readPackages(request, error);
    if (!requests) return false;
    taken = takePackages(uuid, std::move(*requests), &ended);
  }
  const std::vector<Download>& downloads = *taken;
  if (downloads.empty()) {
    OVLog::log(OVLogLevelDebug, "saveCommandWithType: nothing to download");
    return true;
  }
  const fs::path cache = getPackageCacheDirectoryURL(context_.settings);
  std::string listed;
  for (const Download& download : downloads) {
    // Posted here because takePackages() has the ledger's decisions made without announcing them.
    context_.notifications->post(kOVPackageDownloadingSignal, download.package.name,
                                 download.package.bundleID);
    listed += " {" + download.package.name + "(" + download.package.bundleID + ")}";
  }
  OVLog::log(OVLogLevelDebug, "saveCommandWithType: start downloading %@ applications:%@ ...",
             downloads.size(), listed);

  // Starts out null; the first accepted package creates the command and later ones extend it. With
  // packages A, B and C where B's download fails, the command holds A, then A and C; `accepted`
  // matches it, and B is in `ended`.
  OVWrappedCommandPtr command;
  std::vector<VerifiedPackage> accepted;
  for (const Download& download : downloads) {
    std::optional<VerifiedPackage> stored = downloadPackage(uuid, download, cache, stop, ended);
    // downloadPackage() has already reported the failure, so the loop just moves on to the next
    // package.
    if (!stored) continue;
    // A package the command cannot take leaves the list of those before it as it was.
    OVWrappedCommandPtr extended = OVWrappedCommand::updateWrappedInstallCommand(
        command, stored->file.string(), download.package.bundleID, stored->digest,
        context_.settings);
    if (extended) {
      command = std::move(extended);
      accepted.push_back(std::move(*stored));
    } else {
      OVLog::log(OVLogLevelError,
                 "The package %@ is not installed and is reported failed to the server: its "
                 "command for the runner cannot be made (the line before says why)",
                 download.package.bundleID);
      giveUp(uuid, *stored, "its command for the runner cannot be made", ended);
    }
  }
  // Still null means that `accepted` is empty and each download has been reported as failed, so no
  // command file is written.
  if (!command) {
    OVLog::log(OVLogLevelError,
               "No package of the Install Application command %@ reached the runner (the lines "
               "before say why)",
               request.command()->commandUuid());
    return true;
  }

  std::vector<std::string> handedOver;
  for (const VerifiedPackage& package : accepted) handedOver.push_back(package.package.bundleID);
  // Recorded before the command file is written, because the runner may act on the file as soon as
  // it appears. If the record fails, nothing has left this process yet and the packages can still
  // be given up.
  if (!context_.ledger->handOver(handedOver)) {
    OVLog::log(OVLogLevelError,
               "The %@ packages of the Install Application command %@ are not handed to the "
               "runner and are reported failed to the server: their hand-off cannot be recorded "
               "in the package cache folder %@, which needs room and write access",
               accepted.size(), request.command()->commandUuid(), cache);
    for (const VerifiedPackage& package : accepted) {
      // Also removes the downloaded file, which no command will name now.
      giveUp(uuid, package,
             "its hand-off to the runner cannot be recorded in the package cache folder " +
                 cache.string(),
             ended);
    }
    return true;
  }
  if (!saveForRunner(*command, file, context_.settings)) {
    OVLog::log(OVLogLevelError,
               "The %@ packages of the Install Application command %@ are not handed to the "
               "runner and are reported failed to the server: the command file %@ cannot be "
               "written; the runner's folders need room and write access",
               accepted.size(), request.command()->commandUuid(), file);
    // Nothing will answer for these packages, so none may stay "InProgress".
    for (const VerifiedPackage& package : accepted) {
      giveUp(uuid, package, "the command file " + file.string() + " cannot be written", ended);
    }
    return true;
  }
  OVLog::log(OVLogLevelDebug,
             "saveCommandWithType: the output for Install Application command has been saved "
             "successfully!");
  // The runner's answer speaks for them now.
  context_.notes->handedOver(handedOver);
  for (const VerifiedPackage& package : accepted) {
    context_.notifications->post(kOVPackageInstallationStartedSignal, package.package.name,
                                 package.package.bundleID);
  }
  return true;
}

// Fetches one package and gives it back only if it is a zip archive with the announced digest. The
// digest is computed while the bytes arrive, so the stored file is not read again. Before
// returning nothing it has already reported the package: through fail() when no file was stored,
// through giveUp() when there is one to remove.
std::optional<OVCommandRequestSaver::VerifiedPackage> OVCommandRequestSaver::downloadPackage(
    const std::string& commandUuid, const Download& download, const fs::path& cache,
    std::stop_token stop, std::vector<std::string>& failed) {
  const OVPackageIdentity& package = download.package;
  OVSHA256 digest;
  std::string head;
  auto observe = [&](std::string_view bytes) {
    // The opening bytes may arrive in pieces: after a first piece of one byte, 4 - 1 = 3 more are
    // taken from the next. Once four are held, later pieces go to the digest alone.
    if (head.size() < kZipSignature.size()) {
      head.append(bytes.substr(0, kZipSignature.size() - head.size()));
    }
    digest.update(bytes);
  };
  OVError error;
  std::optional<fs::path> stored =
      context_.downloads->downloadFileAtUrl(download.url, cache, &error, observe, stop);
  if (!stored) {
    std::string reason;
    // A stop is told apart from a failed download, so that the server's administrator is not sent
    // looking for a fault in the package's address.
    if (stop.stop_requested()) {
      reason = "its download was stopped as the launch ended";
      OVLog::log(OVLogLevelError,
                 "The package %@ is not installed and is reported failed to the server: its "
                 "download was stopped as the launch ended. The server's administrator sends the "
                 "install again",
                 package.bundleID);
    } else {
      reason = "its download failed (" + error.description + ")";
      OVLog::log(OVLogLevelError,
                 "The package %@ is not installed and is reported failed to the server: its "
                 "download failed (%@). The server's administrator checks the package's address "
                 "and sends the install again",
                 package.bundleID, error.description);
    }
    fail(commandUuid, package, reason, failed);
    return std::nullopt;
  }
  // An announced digest that is not hex gives nothing here and is treated below as a mismatch.
  const std::optional<std::vector<uint8_t>> expected = dataWithHexString(package.hash);
  const std::optional<std::vector<uint8_t>> actual = digest.finish();
  // The length is tested first: a download shorter than four bytes would otherwise be compared
  // beyond its end.
  const bool isZip = head.size() == kZipSignature.size() &&
                     std::memcmp(head.data(), kZipSignature.data(), kZipSignature.size()) == 0;
  if (!isZip || !expected || !actual || !ovu_constantTimeEquals(*actual, *expected)) {
    const std::string what =
        std::string("what was downloaded ") +
        (isZip ? "does not match the digest the server announced" : "is not a package");
    OVLog::log(OVLogLevelError,
               "The package %@ is not installed and is reported failed to the server: %@. The "
               "server's administrator checks the package and its digest and sends the install "
               "again",
               package.bundleID, what);
    // The digest is left empty because giveUp() uses just the file and the package's identity.
    giveUp(commandUuid, VerifiedPackage{package, *stored, {}}, what, failed);
    return std::nullopt;
  }
  OVLog::log(OVLogLevelDebug,
             "saveCommandWithType: the application \"%@\" with bundle id %@ has been downloaded, "
             "prepare a command for OVSR to install",
             package.name, package.bundleID);
  return VerifiedPackage{package, *stored, *actual};
}

// For packages whose file is already on disk; those without one go straight to fail(). A file that
// cannot be removed is logged, and the package is reported as failed all the same.
void OVCommandRequestSaver::giveUp(const std::string& commandUuid,
                                   const VerifiedPackage& downloaded, const std::string& reason,
                                   std::vector<std::string>& failed) {
  // Nothing will ever read the file, and it may be as large as the size cap.
  OVError removal;
  if (!ovu_removeFile(downloaded.file, &removal)) {
    OVLog::log(OVLogLevelError, "The download %@ that is not handed over cannot be removed: %@",
               downloaded.file, removal);
  }
  fail(commandUuid, downloaded.package, reason, failed);
}

// The one place where a package is turned into a failed one. Callers see to writeFailures()
// afterwards, once per batch. If the ledger cannot record the failure, the notification and the
// entry in `failed` still follow, so the server hears of it regardless.
void OVCommandRequestSaver::fail(const std::string& commandUuid, const OVPackageIdentity& package,
                                 const std::string& reason, std::vector<std::string>& failed) {
  // Noted first: a launch killed before its report is kept finds why, and under which command.
  context_.notes->failed(commandUuid, package.bundleID, reason);
  if (!context_.ledger->fail(package.bundleID)) {
    OVLog::log(OVLogLevelError,
               "The package %@ stays InProgress: its failure cannot be recorded; a later "
               "conversation gives it up",
               package.bundleID);
  }
  context_.notifications->post(kOVPackageInstallationFailedSignal, package.name, package.bundleID);
  failed.push_back(package.bundleID);
}

// Decides and announces in one go. Unlike takePackages(), it neither checks whether an install is
// possible nor records the packages under a command.
std::vector<OVCommandRequestSaver::Download>
OVCommandRequestSaver::preparePackagesToDownloadFromAppRequest(const InstallAppRequest& request,
                                                               std::vector<std::string>* refused) {
  return decidePackages(requestsOf(request), refused, true);
}

// Makes one entry per listed application, in the same order. Those lacking a URL, a version or a
// signature are kept but marked incomplete, which leaves the verdict on them to the ledger.
std::vector<OVPackageLedger::Request> OVCommandRequestSaver::requestsOf(
    const InstallAppRequest& request) {
  std::vector<OVPackageLedger::Request> requests;
  requests.reserve(request.installApps().size());
  for (const std::shared_ptr<const InstallAppRequest_InstallApp>& element : request.installApps()) {
    const std::shared_ptr<const App>& app = element->app();
    const std::string& bundleID = app->identifier()->bundleId();
    OVPackageLedger::Request wanted{
        {bundleID, app->identifier()->versionId(), app->name(), element->signature()},
        std::nullopt,
        true};
    // The tests form a chain, so the first missing part is the one logged: an application with
    // neither URL nor version gets one line, about the URL.
    if (!app->hasInstallUrl()) {
      OVLog::log(OVLogLevelError, "The InstallApp request doesn't have an URL for bundleID %@",
                 bundleID);
      wanted.complete = false;
    } else if (!app->identifier()->hasVersionId()) {
      OVLog::log(OVLogLevelError, "The InstallApp request doesn't have a version for bundleID %@",
                 bundleID);
      wanted.complete = false;
    } else if (!element->hasSignature()) {
      OVLog::log(OVLogLevelError, "The InstallApp request doesn't have a signature for bundleID %@",
                 bundleID);
      wanted.complete = false;
    }
    // Set apart from the chain above, so an entry that lacks just its version or signature still
    // carries its address.
    if (app->hasInstallUrl()) wanted.url = app->installUrl();
    requests.push_back(std::move(wanted));
  }
  return requests;
}

// Sorts the ledger's verdicts: taken packages become downloads, refused ones go to `refused` if
// the caller gave a list, and skipped ones appear in neither. Five requests with three taken, one
// refused and one skipped give three downloads and one refusal.
std::vector<OVCommandRequestSaver::Download> OVCommandRequestSaver::decidePackages(
    std::vector<OVPackageLedger::Request> requests, std::vector<std::string>* refused,
    bool announce) {
  std::vector<OVPackageLedger::Decision> decisions =
      context_.ledger->decideCommand(std::move(requests));
  std::vector<Download> taken;
  // At most one each, made room for once: the downloads are kept while the command's work runs.
  taken.reserve(decisions.size());
  for (size_t i = 0; i < decisions.size(); ++i) {
    // Refers into the decision, whose package is moved out when taken, so the notification has to
    // be posted before that move.
    const OVPackageIdentity& package = decisions[i].package;
    switch (decisions[i].verdict) {
      case OVPackageLedger::Verdict::Taken:
        if (announce) {
          context_.notifications->post(kOVPackageDownloadingSignal, package.name, package.bundleID);
        }
        // Moved: the downloads are kept while the command's work runs.
        taken.push_back({std::move(*decisions[i].url), std::move(decisions[i].package)});
        break;
      case OVPackageLedger::Verdict::Refused:
        if (refused) refused->push_back(package.bundleID);
        break;
      case OVPackageLedger::Verdict::Skipped:
        break;
    }
  }
  return taken;
}
