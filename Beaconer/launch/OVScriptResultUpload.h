#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVCheckinManager.h"
#include "Beaconer/checkin/OVRunnerAnswers.h"
#include "Beaconer/checkin/OVScriptConfigs.h"
#include "Beaconer/checkin/OVStuckRunnerFiles.h"
#include "foundation/base/OVClock.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"
#include "protocol/macos/MacosRoot.h"

// The results of agent scripts on their way to the server. The runners write one result file
// per finished script into their output folders, which the job control watches; every launch
// moves them into the result staging folder of the same owner (scripts/<owner>/tmp/output)
// before it reads them, sends them in one upload, and deletes a file only once the server has
// accepted its result. A result the server refused, or an upload that failed, stays staged and
// is sent again, before new ones, at the next launch.
//
// A result file that cannot be read, or that belongs to no script of the registry, goes to the
// rejected folder of its owner, where it is kept for a person to look at; one in an output
// folder that may still be being written is left there until it has settled. What is not a script
// result is not touched here: the runner's answers to commands and the forced check-in marker
// have readers of their own, and folders, links and other special files are no results.
class OVScriptResultUpload {
 public:
  // One result to upload.
  struct Entry {
    // Where the result file lies now; deleted once the server accepts the result.
    std::filesystem::path file;
    std::string scriptUUID;
    std::string configUUID;
    OVPlistData result;
    int32_t code = 0;
    // The file's modification time, or the time it was read when it has none.
    OVPlistDate completedAt;
  };

  // `clock` tells whether a file that does not read yet may still be being written. The runner
  // folders are listed through `answers` when given (the launch's own, whose listings hold
  // while the folders do not change), else through an object of its own. `settings` outlive
  // the upload.
  OVScriptResultUpload(const OVSettings& settings, OVScriptConfigs& registry,
                       const OVClock& clock = OVClock::system(),
                       OVRunnerAnswers* answers = nullptr);

  // Whether `file` is a plain file (never a link) that reads as a script result: a property list
  // holding "scriptResult".
  static bool isScriptResultFile(const std::filesystem::path& file);

  // Takes the results waiting in the user's staging folder, the root's, then the user's output
  // folder and the root's, each in name order; the results of an output folder are moved into
  // the staging folder first (under a free name when an earlier result of the same name is
  // still staged). A file in an output folder that does not read as a result yet and is still
  // settling (OVRunnerAnswers::isSettling) is left there for a later launch. Each result's
  // completion is recorded in its registry entry (not saved).
  std::vector<Entry> collect();

  // The upload message: one result per entry, in order.
  static std::shared_ptr<const AgentScriptsExecutionResult> message(
      const std::vector<Entry>& entries);

  // Deletes the file of every entry whose result the answer accepted (status 1) and logs the
  // refused ones; a file that cannot be deleted is recorded as stuck (OVStuckRunnerFiles), so
  // that it is not sent again. Each answer item is matched with the first entry of its script and
  // configuration not matched yet, so that two results of one script are told apart; items
  // naming no uploaded result are logged and ignored.
  static void applyAnswer(const AgentScriptsExecutionResultResponse& answer,
                          const std::vector<Entry>& entries, const OVSettings& settings);

 private:
  // `stuck` is read with the first result file found, once for every folder.
  std::vector<Entry> collectFrom(const std::filesystem::path& folder, const std::string& owner,
                                 bool isOutput, std::optional<OVStuckRunnerFiles>& stuck);
  // The file of `owner` in `output`, moved into `staging`; `file` itself when it cannot be.
  std::filesystem::path stage(const std::filesystem::path& file,
                              const std::filesystem::path& staging);
  void reject(const std::filesystem::path& file, const std::string& owner);

  const OVSettings& settings_;
  OVScriptConfigs& registry_;
  const OVClock& clock_;
  std::unique_ptr<OVRunnerAnswers> ownAnswers_;
  OVRunnerAnswers& answers_;
};

// The upload of one launch, before its check-in: collects the waiting results and, when there
// are any, sends them to the registration record's script-results URL in one exchange. True
// when there was nothing to send or the server answered (whatever it said of each result);
// false with protocol error 605 when the exchange failed or the record names no script-results
// URL, and every result stays staged.
[[nodiscard]] bool uploadScriptResults(OVCheckinManager& manager, OVError* error);
