#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/OVClock.h"
#include "foundation/base/OVSettings.h"

// Where the runner's answers wait, and how they leave. The runner writes an answer into the
// root runner output folder, which the job control watches; Beaconer moves it into the result
// staging folder (scripts/root/tmp/output) before it reads it, and deletes it only once the
// server has accepted the result built from it. So an exchange that fails loses no answer: the
// next launch finds it staged and sends its result again.
//
// Whatever Beaconer finds in a watched folder and cannot use goes to the rejected folder beside
// it (scripts/<owner>/rejected), never left behind: a watched folder that stays non-empty would
// start Beaconer again and again. What cannot leave is recorded as stuck (OVStuckRunnerFiles)
// and passed over from then on.
class OVRunnerAnswers {
 public:
  // `settings` outlive the object.
  explicit OVRunnerAnswers(const OVSettings& settings);

  // True when `file`'s name is that of a command file ("command_<uuid>.plist").
  static bool isCommandFile(const std::filesystem::path& file);

  // The next answer to read, now in the staging folder: an answer staged earlier and not in
  // the result on its way, in name order, else the first answer below the output folder
  // (searched through its subfolders, in name order), moved into the staging folder first.
  // Nothing when no answer waits.
  std::optional<std::filesystem::path> nextAnswer();
  // Whether an answer waits, staged or in the output folder.
  bool hasWaitingAnswers() const;
  // Every answer that waits, staged (the result on its way included) or in the output folder.
  std::vector<std::filesystem::path> waitingAnswers() const;

  // The staged answer backs the result on its way to the server.
  void markPending(const std::filesystem::path& staged);
  // The server accepted the result on its way: its answers are deleted.
  void pendingDelivered();
  // A staged answer whose content has been applied and that gives no result.
  void remove(const std::filesystem::path& staged);
  // Moves `file` into the rejected folder of `owner`, replacing a file of the same name there.
  void reject(const std::filesystem::path& file, const std::string& owner);
  // `entry` cannot leave its folder (`why`): from now on it is no answer that waits, and it is
  // recorded with the stuck runner files (OVStuckRunnerFiles), which later launches pass over
  // too. A failed reject() or remove() does this.
  void giveUp(const std::filesystem::path& entry, const std::string& why);

  // How long a file in a runner output folder must have stayed unchanged before Beaconer judges
  // that it will never read: a runner that writes in place rather than renaming a finished file
  // into the folder may still be writing it.
  static constexpr std::chrono::seconds kSettleTime{60};
  // Whether `file` was modified less than kSettleTime before (or after) `clock`'s wall time; a
  // file whose time cannot be read has settled.
  static bool isSettling(const std::filesystem::path& file, const OVClock& clock);

  // Moves every entry at the top of the two runner output folders that `isUsable` does not
  // claim into the rejected folder of its owner, except a plain file that is still settling,
  // which stays for a later launch. `isUsable` is asked with the owner and the entry; folders
  // and links are never usable.
  using UsableEntry =
      std::function<bool(const std::string& owner, const std::filesystem::path& entry)>;
  void rejectUnusable(const UsableEntry& isUsable, const OVClock& clock = OVClock::system());

  // The root's runner output folder and its staging folder, where the answers are looked for.
  const std::filesystem::path& outputFolder() const { return output_; }
  const std::filesystem::path& stagingFolder() const { return staging_; }

  // How long a runner folder must have gone unchanged, by its modification time, before its
  // listing is kept: the folder's clock ticks coarsely, so a folder changed shortly before the
  // listing could change again within the same tick without its time moving.
  static constexpr std::chrono::milliseconds kSettledFolderTime{50};

  // The entries at the top of `folder` (one of the runner folders), taken from the last listing
  // while it still holds (see Listing); none when it cannot be listed. Valid until the next call.
  const std::vector<std::filesystem::directory_entry>& entriesOf(
      const std::filesystem::path& folder) const;

 private:
  // The entries at the top of a folder as last listed. A folder is listed again only once its
  // status (device, inode, modification time) differs from the one seen at the listing, after
  // this object changed it, or when it had changed just before the listing.
  struct Listing {
    bool listed = false;
    int64_t device = 0;
    int64_t inode = 0;
    int64_t modified = 0;
    std::vector<std::filesystem::directory_entry> entries;
  };
  // This object changed the folders: every listing is taken again.
  void forgetListings() { listings_.clear(); }
  std::vector<std::filesystem::path> answersIn(const std::filesystem::path& folder,
                                               bool throughSubfolders) const;

  const OVSettings& settings_;
  std::filesystem::path output_;
  std::filesystem::path staging_;
  std::vector<std::filesystem::path> pending_;
  std::set<std::filesystem::path> givenUp_;
  // By the folder's text: paths compare component by component, which a launch paid at each look.
  mutable std::map<std::string, Listing, std::less<>> listings_;
};
