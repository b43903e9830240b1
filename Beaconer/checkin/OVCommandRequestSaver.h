#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Beaconer/checkin/OVPackageNotes.h"
#include "Beaconer/checkin/OVPackageNotifications.h"
#include "Beaconer/packages/OVPackageLedger.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/net/OVDownloadManager.h"
#include "protocol/command/CommandRoot.h"

// What the commands carried out by the runner need of the launch.
struct OVCommandContext {
  OVSharedSettings settings;
  // The launch's packages.
  std::shared_ptr<OVPackageLedger> ledger;
  std::shared_ptr<OVPackageNotifications> notifications;
  std::shared_ptr<OVDownloadManager> downloads;
  // The command of each package on its way to the runner, and why a package failed; the
  // saver makes its own when none is given.
  std::shared_ptr<OVPackageNotes> notes;
};

// Hands the inventory and install commands to the runner: writes "command_<uuid>.plist" into
// the root runner input folder, signed with the command signing key. For an install it first
// downloads the packages in series into the package cache folder, accepting a file only when it
// begins with the zip signature and its SHA-256 (computed while the bytes arrive) equals the
// digest the server announced, takes each package through its life in the ledger (taken from the
// command, handed over or failed), and posts the downloading notifications as the downloads
// begin and the installation-started ones. A download refused by its check is removed at once.
//
// No package it takes stays "InProgress" when its download, its check, its place in the command,
// the record of its hand-off or the command file fails: it fails, with the failed notification
// and a line saying what failed and what an administrator does about it, its caller reports it
// to the server, and a file downloaded for it is removed. Each package taken is noted with its
// command (OVPackageNotes) before the server hears that the command was taken, why it failed
// before it fails, and its note is dropped once its command file is written: a launch killed
// on the way thus leaves the next one what it needs to report the package failed. The command file
// is written only once the ledger has the hand-off on record. Nothing is downloaded while no
// install is possible at all (whyNoInstallIsPossible()): the packages taken then fail at once.
class OVCommandRequestSaver {
 public:
  // One package to download: what the request names it, and where it comes from.
  struct Download {
    std::string url;
    OVPackageIdentity package;
  };

  explicit OVCommandRequestSaver(OVCommandContext context);

  const OVCommandContext& context() const { return context_; }

  // Writes the command file of an inventory (3) or install (20) command. True when the command
  // needs nothing more: written, written before, or nothing to download. False with protocol
  // error 605 otherwise (or the file system's error when the package cache folder cannot be
  // made). A stop request ends the downloads; what was accepted until then is handed over.
  // The bundle identifiers of the packages that failed before the runner go to `failed`.
  [[nodiscard]] bool saveCommandRequest(const CommandRequest& request, std::stop_token stop,
                                        OVError* error, std::vector<std::string>* failed = nullptr);

  // Takes the packages of an install command in the ledger as saveCommandRequest() would, so
  // that they are on record before the server is told the command was taken; the
  // saveCommandRequest() of the same command then announces and downloads them. Does nothing for
  // another command, one whose command file is there, or one saveCommandRequest() refuses (it
  // reports why). Gives the bundle identifiers the ledger refused, and those that failed at once
  // because no install is possible, to be reported failed. Once its packages are read out of it,
  // `request` is replaced by a request naming the command alone (its type, UUID and priority:
  // what saveCommandRequest() then needs of it), so that the parse of a command of thousands of
  // packages is freed before the registry takes them, when no one else holds it.
  std::vector<std::string> takeInstallCommand(std::shared_ptr<const CommandRequest>& request);

  // The packages of `request` to download, in request order, as the ledger decides them
  // (OVPackageLedger::decideCommand): those it takes are announced with the downloading
  // notification, those it refuses go to `refused`, and applications without a URL, a version or
  // a signature are logged.
  std::vector<Download> preparePackagesToDownloadFromAppRequest(
      const InstallAppRequest& request, std::vector<std::string>* refused = nullptr);

  // The bytes a hexadecimal text spells (either case; "0" put in front of an odd length), or
  // nothing when a pair is not two hexadecimal digits.
  static std::optional<std::vector<uint8_t>> dataWithHexString(std::string_view hex);

  // Why no package can reach the runner, for the log and the administrator, or nothing when an
  // install is possible: the command signing key, which the runner's installation provides,
  // must be readable and the runner's job (ovu_runnerJobFile) installed.
  std::optional<std::string> whyNoInstallIsPossible() const;

 private:
  // A downloaded file that is the package the server announced.
  struct VerifiedPackage {
    OVPackageIdentity package;
    std::filesystem::path file;
    std::vector<uint8_t> digest;
  };

  // The command file of `request` in the root runner input folder, or nothing (*error says why).
  std::optional<std::filesystem::path> commandFileFor(const CommandRequest& request,
                                                      OVError* error) const;
  // The applications of an install command as the ledger judges them (requestsOf()); nothing
  // when the command or the package cache folder cannot be used.
  std::optional<std::vector<OVPackageLedger::Request>> readPackages(const CommandRequest& request,
                                                                    OVError* error);
  // The packages of the install command `uuid`, taken in the ledger. The packages that failed at
  // once go to `refused` with those the ledger refused.
  std::vector<Download> takePackages(const std::string& uuid,
                                     std::vector<OVPackageLedger::Request> requests,
                                     std::vector<std::string>* refused);
  // Each application of `request` as the ledger judges it, read once; what it leaves out is
  // logged.
  static std::vector<OVPackageLedger::Request> requestsOf(const InstallAppRequest& request);
  // preparePackagesToDownloadFromAppRequest(), announcing the packages taken only when they
  // are to be downloaded.
  std::vector<Download> decidePackages(std::vector<OVPackageLedger::Request> requests,
                                       std::vector<std::string>* refused, bool announce);
  [[nodiscard]] bool saveInstallCommand(const CommandRequest& request,
                                        const std::filesystem::path& file, std::stop_token stop,
                                        OVError* error, std::vector<std::string>* failed);
  // Downloads one package and checks it while it arrives; a package that fails goes to `failed`.
  std::optional<VerifiedPackage> downloadPackage(const std::string& commandUuid,
                                                 const Download& download,
                                                 const std::filesystem::path& cache,
                                                 std::stop_token stop,
                                                 std::vector<std::string>& failed);
  // A downloaded package that will not reach the runner: its file is removed, and it fails.
  void giveUp(const std::string& commandUuid, const VerifiedPackage& downloaded,
              const std::string& reason, std::vector<std::string>& failed);
  // A package of the command `commandUuid` that will not reach the runner, for `reason`: noted
  // so, then "Error" in the ledger, the failed notification, and its bundle identifier to
  // `failed`.
  void fail(const std::string& commandUuid, const OVPackageIdentity& package,
            const std::string& reason, std::vector<std::string>& failed);

  OVCommandContext context_;
  // The packages takeInstallCommand() took, by command UUID, until the command is saved.
  std::mutex takenMutex_;
  std::map<std::string, std::vector<Download>> taken_;
};
