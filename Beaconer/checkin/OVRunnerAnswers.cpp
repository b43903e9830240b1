#include "Beaconer/checkin/OVRunnerAnswers.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "Beaconer/checkin/OVStuckRunnerFiles.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/runner/OVRunnerFileNames.h"
#include "foundation/storage/OVApplicationData.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRootOwner = "root";
constexpr const char* kUserOwner = "user";
constexpr int64_t kSettledFolderNanoseconds =
    std::chrono::nanoseconds(OVRunnerAnswers::kSettledFolderTime).count();

// A plain file, never a link (whatever it points to) or anything else.
bool isPlainFile(const fs::directory_entry& entry) {
  std::error_code ignored;
  return entry.symlink_status(ignored).type() == fs::file_type::regular;
}

// A name in `folder` for `name` that no entry has yet.
fs::path freeNameIn(const fs::path& folder, const fs::path& name) {
  fs::path candidate = folder / name;
  std::error_code ignored;
  for (int i = 1; fs::symlink_status(candidate, ignored).type() != fs::file_type::not_found; ++i) {
    candidate = folder / (name.string() + "." + std::to_string(i));
  }
  return candidate;
}

}  // namespace

OVRunnerAnswers::OVRunnerAnswers(const OVSettings& settings)
    : settings_(settings),
      output_(getScriptsOutputDirectoryURL(settings_, kRootOwner, std::nullopt)),
      staging_(getScriptsOutputDirectoryURL(settings_, kRootOwner, "tmp")) {}

bool OVRunnerAnswers::isCommandFile(const fs::path& file) {
  return ovu_commandUuidFromFileName(file).has_value();
}

const std::vector<fs::directory_entry>& OVRunnerAnswers::entriesOf(const fs::path& folder) const {
  const std::optional<OVFileStatus> status = ovu_fileStatus(folder);
  auto found = listings_.find(folder.native());
  if (found == listings_.end()) found = listings_.emplace(folder.native(), Listing{}).first;
  Listing& listing = found->second;
  if (status && listing.listed && static_cast<int64_t>(status->device) == listing.device &&
      static_cast<int64_t>(status->inode) == listing.inode &&
      status->modifiedNanoseconds == listing.modified) {
    return listing.entries;
  }
  listing = Listing{};
  if (!status || (!status->folder && !status->symbolicLink)) return listing.entries;
  const int64_t started = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  std::error_code error;
  for (fs::directory_iterator walk(folder, error), end; !error && walk != end;
       walk.increment(error)) {
    listing.entries.push_back(*walk);
  }
  // A listing cut short by an error is taken again next time, and so is one of a folder that
  // had not settled (kSettledFolderTime).
  // A link in the folder's place is listed through, and again every time: its own status says
  // nothing of the folder's.
  if (!error && !status->symbolicLink &&
      status->modifiedNanoseconds < started - kSettledFolderNanoseconds) {
    listing.listed = true;
    listing.device = static_cast<int64_t>(status->device);
    listing.inode = static_cast<int64_t>(status->inode);
    listing.modified = status->modifiedNanoseconds;
  }
  return listing.entries;
}

std::vector<fs::path> OVRunnerAnswers::answersIn(const fs::path& folder,
                                                 bool throughSubfolders) const {
  std::vector<fs::path> answers;
  if (folder.empty()) return answers;
  // Read with the first answer found: the folders are looked at several times an exchange and
  // are empty nearly always.
  std::optional<OVStuckRunnerFiles> stuck;
  std::error_code error;
  auto consider = [&](const fs::directory_entry& entry) {
    if (!isPlainFile(entry) || !isCommandFile(entry.path())) return;
    if (givenUp_.count(entry.path())) return;
    if (!stuck) stuck.emplace(settings_);
    // Read already, or never to be read: it cannot leave, and would be read again and again.
    if (stuck->contains(entry.path())) return;
    answers.push_back(entry.path());
  };
  for (const fs::directory_entry& entry : entriesOf(folder)) {
    consider(entry);
    std::error_code ignored;
    // Links to folders are not followed; a subfolder's own changes do not show in the folder's
    // status, so it is walked afresh every time.
    if (!throughSubfolders || entry.symlink_status(ignored).type() != fs::file_type::directory) {
      continue;
    }
    for (fs::recursive_directory_iterator walk(entry.path(), error), end; !error && walk != end;
         walk.increment(error)) {
      consider(*walk);
    }
  }
  std::sort(answers.begin(), answers.end());
  return answers;
}

std::optional<fs::path> OVRunnerAnswers::nextAnswer() {
  for (const fs::path& staged : answersIn(staging_, false)) {
    if (std::find(pending_.begin(), pending_.end(), staged) == pending_.end()) return staged;
  }
  std::vector<fs::path> waiting = answersIn(output_, true);
  if (waiting.empty()) return std::nullopt;
  const fs::path& answer = waiting.front();
  OVError error;
  const fs::path staged = staging_ / answer.filename();
  forgetListings();
  if (ovu_createDirectory(staging_, kOVPrivateFolderMode, &error) &&
      ovu_renameFile(answer, staged, &error)) {
    return staged;
  }
  // Read where it lies; it is deleted from there once its result is delivered.
  OVLog::log(OVLogLevelError, "The runner's answer %@ cannot be staged: %@", answer, error);
  return answer;
}

bool OVRunnerAnswers::hasWaitingAnswers() const {
  return !answersIn(staging_, false).empty() || !answersIn(output_, true).empty();
}

std::vector<fs::path> OVRunnerAnswers::waitingAnswers() const {
  std::vector<fs::path> answers = answersIn(staging_, false);
  std::vector<fs::path> waiting = answersIn(output_, true);
  answers.insert(answers.end(), waiting.begin(), waiting.end());
  return answers;
}

void OVRunnerAnswers::markPending(const fs::path& staged) { pending_.push_back(staged); }

void OVRunnerAnswers::pendingDelivered() {
  for (const fs::path& staged : pending_) remove(staged);
  pending_.clear();
}

void OVRunnerAnswers::remove(const fs::path& staged) {
  forgetListings();
  OVError error;
  if (!ovu_removeFile(staged, &error) && error.code != ENOENT) {
    giveUp(staged, "is an answer of the runner that was read and cannot be removed: " +
                       ovu_errorText(error));
  }
}

void OVRunnerAnswers::giveUp(const fs::path& entry, const std::string& why) {
  givenUp_.insert(entry);
  OVStuckRunnerFiles(settings_).note(entry, why);
}

void OVRunnerAnswers::reject(const fs::path& file, const std::string& owner) {
  forgetListings();
  const fs::path rejected = getScriptsRejectedDirectoryURL(settings_, owner);
  OVError error;
  std::error_code ignored;
  const bool folder = fs::symlink_status(file, ignored).type() == fs::file_type::directory;
  // A file replaces an earlier one of its name; a folder cannot, so it takes a free name.
  const fs::path target =
      folder ? freeNameIn(rejected, file.filename()) : rejected / file.filename();
  if (!rejected.empty() && ovu_createDirectory(rejected, kOVPrivateFolderMode, &error) &&
      ovu_renameFile(file, target, &error)) {
    OVLog::log(OVLogLevelWarning, "%@ cannot be used and was moved to %@", file, target);
    return;
  }
  giveUp(file, "cannot be used and cannot be moved away: " + ovu_errorText(error));
}

bool OVRunnerAnswers::isSettling(const fs::path& file, const OVClock& clock) {
  std::error_code error;
  const fs::file_time_type modified = fs::last_write_time(file, error);
  if (error) return false;
  const auto age = clock.wallNow() - std::chrono::file_clock::to_sys(modified);
  // A time ahead of the clock counts from the clock's side, so that a file from the future is
  // not kept for ever.
  return age < kSettleTime && age > -kSettleTime;
}

void OVRunnerAnswers::rejectUnusable(const UsableEntry& isUsable, const OVClock& clock) {
  // The root's folder is the one kept for the answers.
  const fs::path userOutput = getScriptsOutputDirectoryURL(settings_, kUserOwner, std::nullopt);
  for (const auto& [owner, folder] :
       {std::pair<const char*, const fs::path&>{kRootOwner, output_}, {kUserOwner, userOutput}}) {
    if (folder.empty()) continue;
    std::vector<fs::path> unusable;
    for (const fs::directory_entry& entry : entriesOf(folder)) {
      if (!isPlainFile(entry)) {
        unusable.push_back(entry.path());
      } else if (!isUsable(owner, entry.path())) {
        if (isSettling(entry.path(), clock)) {
          OVLog::log(OVLogLevelInfo, "%@ cannot be used yet; it is left while it may be written",
                     entry.path());
        } else {
          unusable.push_back(entry.path());
        }
      }
    }
    for (const fs::path& entry : unusable) reject(entry, owner);
  }
}
