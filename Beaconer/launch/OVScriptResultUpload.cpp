/*
 * Gathers the script results that the runners left in the user and root folders, sends them in one
 * message and deletes those the server reports as successful. Files from the output folders are
 * first moved to a staging folder, then parsed and matched with a registered script; what fails
 * either check is rejected. The resulting entries serve both to build the message and to match the
 * answer, so the same list must reach both steps. A result whose exchange fails keeps its file,
 * and the next launch's collect looks in the staging folders again.
 */
#include "Beaconer/launch/OVScriptResultUpload.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "Beaconer/checkin/OVRunnerAnswers.h"
#include "Beaconer/checkin/OVStuckRunnerFiles.h"
#include "Beaconer/launch/OVForceCheckin.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/runner/OVScriptResult.h"
#include "foundation/storage/OVApplicationData.h"

namespace fs = std::filesystem;

namespace {

// A file whose status cannot be read, or that is a symbolic link, does not count, so links placed
// in a runner folder are not followed to a result.
bool isPlainFile(const fs::path& file) {
  std::optional<OVFileStatus> status = ovu_fileStatus(file);
  return status && status->regularFile && !status->symbolicLink;
}

// The plain files at the top of `folder`, in name order. Subfolders are not entered: the
// runners write their results at the top, and a folder is no result.
std::vector<fs::path> plainFilesIn(const fs::path& folder, const OVRunnerAnswers& answers) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : answers.entriesOf(folder)) {
    if (isPlainFile(entry.path())) files.push_back(entry.path());
  }
  // The order matters beyond tidiness: applyAnswer pairs results of the same script and
  // configuration by their position in the entries.
  std::sort(files.begin(), files.end());
  return files;
}

// A name in `folder` for `name` that no entry has yet, so that a staged result is never
// replaced by a later one of the same name.
fs::path freeNameIn(const fs::path& folder, const fs::path& name) {
  fs::path candidate = folder / name;
  // The number is added to the original name each time, so it does not pile up: with "result" and
  // "result.1" taken, the answer is "result.2".
  for (int i = 1; ovu_fileStatus(candidate).has_value(); ++i) {
    candidate = folder / (name.string() + "." + std::to_string(i));
  }
  return candidate;
}

OVPlistDate modificationTime(const fs::path& file) {
  std::error_code error;
  // A rename leaves the modification time alone, so a staged file still tells when the runner last
  // wrote it. If the time cannot be read, the current time stands in for it.
  const fs::file_time_type modified = fs::last_write_time(file, error);
  const auto when =
      error ? std::chrono::system_clock::now() : std::chrono::file_clock::to_sys(modified);
  return std::chrono::time_point_cast<OVPlistDate::duration>(when);
}

// A file that is already gone (ENOENT) needs no note. A noted one is skipped by collectFrom, which
// asks the stuck list before it takes a file.
void deleteResultFile(const fs::path& file, const OVSettings& settings) {
  OVError error;
  const bool removed = ovu_removeFile(file, &error);
  OVLog::log(OVLogLevelDebug, "Delete script result file (%@): error=%@", file,
             removed ? std::string("(null)") : ovu_errorText(error));
  // Sent and accepted: it must not go out again at every launch that it starts.
  if (!removed && error.code != ENOENT) {
    OVStuckRunnerFiles(settings).note(
        file, "is a script result that was sent and cannot be removed: " + ovu_errorText(error));
  }
}

}  // namespace

// With no `answers` given, the object makes its own. The initialiser of answers_ reads
// ownAnswers_, which in turn reads settings_, and members are initialised in the order the class
// declares them, so that order has to be kept.
OVScriptResultUpload::OVScriptResultUpload(const OVSettings& settings, OVScriptConfigs& registry,
                                           const OVClock& clock, OVRunnerAnswers* answers)
    : settings_(settings),
      registry_(registry),
      clock_(clock),
      ownAnswers_(answers != nullptr ? nullptr : std::make_unique<OVRunnerAnswers>(settings_)),
      answers_(answers != nullptr ? *answers : *ownAnswers_) {}

bool OVScriptResultUpload::isScriptResultFile(const fs::path& file) {
  if (!isPlainFile(file)) return false;
  std::shared_ptr<OVScriptResult> result = OVScriptResult::initFromURL(file);
  return result && result->scriptResult().has_value();
}

std::vector<OVScriptResultUpload::Entry> OVScriptResultUpload::collect() {
  std::vector<Entry> entries;
  std::optional<OVStuckRunnerFiles> stuck;
  // The staging folders go first, so leftovers of earlier launches lead the list. In the opposite
  // order, a result just moved to staging could be listed again there and sent twice.
  for (bool isOutput : {false, true}) {
    const fs::path user = getScriptsOutputDirectoryURL(
        settings_, "user", isOutput ? std::nullopt : std::optional<std::string>("tmp"));
    // The root's folders are those its answers are looked for in.
    const fs::path& root = isOutput ? answers_.outputFolder() : answers_.stagingFolder();
    for (const auto& [owner, folder] :
         {std::pair<const char*, const fs::path&>{"user", user}, {"root", root}}) {
      if (folder.empty()) continue;
      // `stuck` is passed through all four folders, so the stuck list is built at most once per
      // collect, and not at all when there is no candidate file.
      std::vector<Entry> found = collectFrom(folder, owner, isOutput, stuck);
      entries.insert(entries.end(), std::make_move_iterator(found.begin()),
                     std::make_move_iterator(found.end()));
    }
  }
  return entries;
}

std::vector<OVScriptResultUpload::Entry> OVScriptResultUpload::collectFrom(
    const fs::path& folder, const std::string& owner, bool isOutput,
    std::optional<OVStuckRunnerFiles>& stuck) {
  std::vector<Entry> entries;
  // Worked out only for a result to stage: most launches find none.
  std::optional<fs::path> staging;
  for (fs::path file : plainFilesIn(folder, answers_)) {
    // The runner's answers to commands are read by the conversation, the marker by the launch.
    if (OVRunnerAnswers::isCommandFile(file)) continue;
    // Only the user's output folder holds the marker, so the name is not special in the other
    // folders.
    if (isOutput && owner == "user" && file.filename() == kOVForceCheckinFile.name) continue;
    if (!stuck) stuck.emplace(settings_);
    if (stuck->contains(file)) continue;

    if (isOutput) {
      // A runner writing in place may not have finished; once staged it would be judged now.
      if (!isScriptResultFile(file) && OVRunnerAnswers::isSettling(file, clock_)) {
        OVLog::log(OVLogLevelInfo, "Script result %@ cannot be read yet; it is left for later",
                   file);
        // The file stays in the output folder, neither staged nor rejected. One that is unreadable
        // but no longer settling goes on to be staged and is rejected by the check below.
        continue;
      }
      if (!staging) staging = getScriptsOutputDirectoryURL(settings_, owner, "tmp");
      // From here on `file` is the place the result now has, and the entry must carry that path
      // for the later deletion. When the move fails it is still the old path, and the result is
      // sent from there.
      file = stage(file, *staging);
    }
    std::shared_ptr<OVScriptResult> result = OVScriptResult::initFromURL(file);
    // Files found in the staging folders did not pass the earlier check, so this one is needed for
    // them as well.
    if (!result || !result->scriptResult()) {
      OVLog::log(OVLogLevelError, "Script result not valid");
      reject(file, owner);
      continue;
    }
    OVLog::log(OVLogLevelDebug,
               "Script result completed: filename=%@ uuid=%@ configUUID=%@ code=%@", file,
               result->scriptUUID(), result->configUUID(), result->scriptResultCode());
    std::shared_ptr<OVScriptInfo> script =
        registry_.getScript(result->scriptUUID(), result->configUUID());
    if (!script) {
      OVLog::log(OVLogLevelError, "Script not found for uuid=%@", result->scriptUUID());
      reject(file, owner);
      continue;
    }
    // The script is completed before anything is sent, so this does not depend on the outcome of
    // the exchange.
    script->complete(result->scriptResultCode(), file);
    // Each file keeps its own completion time: the entry holds only the first one, and a
    // script may have left several results.
    entries.push_back(Entry{file, result->scriptUUID(), result->configUUID(),
                            *result->scriptResult(), result->scriptResultCode(),
                            modificationTime(file)});
  }
  return entries;
}

fs::path OVScriptResultUpload::stage(const fs::path& file, const fs::path& staging) {
  OVError error;
  // A failure here is only logged: the rename below then decides, and if it fails too the caller
  // gets the original path back.
  if (!ovu_createDirectory(staging, kOVPrivateFolderMode, &error)) {
    OVLog::log(OVLogLevelError, "Error creating tmp output directory: %@ error=%@", staging, error);
  }
  const fs::path target = freeNameIn(staging, file.filename());
  OVLog::log(OVLogLevelDebug, "Move script result file %@", file);
  if (ovu_renameFile(file, target, &error)) return target;
  OVLog::log(OVLogLevelError, "Error moving result file: %@ error=%@", file, error);
  return file;
}

void OVScriptResultUpload::reject(const fs::path& file, const std::string& owner) {
  answers_.reject(file, owner);
}

std::shared_ptr<const AgentScriptsExecutionResult> OVScriptResultUpload::message(
    const std::vector<Entry>& entries) {
  AgentScriptsExecutionResult_Builder upload = AgentScriptsExecutionResult::builder();
  for (const Entry& entry : entries) {
    // Whole seconds are sent, rounded down: 1700000000.9 becomes 1700000000. A time before 1970 is
    // raised to 0, since a negative count cast to the unsigned field would turn into a huge
    // number.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(entry.completedAt);
    upload.addScriptResult(
        AgentScriptsExecutionResult_AgentScriptExecutionResult::builder()
            .setScriptUuid(entry.scriptUUID)
            .setConfigUuid(entry.configUUID)
            .setScriptDetailedResults(ovpb::Bytes(entry.result.begin(), entry.result.end()))
            .setExitCode(int64_t{entry.code})
            .setScriptCompletedAt(
                static_cast<uint64_t>(std::max<int64_t>(0, seconds.time_since_epoch().count())))
            .build());
  }
  return upload.build();
}

void OVScriptResultUpload::applyAnswer(const AgentScriptsExecutionResultResponse& answer,
                                       const std::vector<Entry>& entries,
                                       const OVSettings& settings) {
  // Each entry can be answered once, which keeps several results of one script apart. With entries
  // A, A, B and answers A success, A failure, the first A is deleted, the second A stays, and B,
  // left unanswered, stays too.
  std::vector<bool> matched(entries.size(), false);
  for (const auto& item : answer.scriptResult()) {
    size_t index = 0;
    while (index < entries.size() &&
           (matched[index] || entries[index].scriptUUID != item->scriptUuid() ||
            entries[index].configUUID != item->configUuid())) {
      ++index;
    }
    // This also catches a surplus answer: a third one for A, when only two were sent, finds both
    // already matched.
    if (index == entries.size()) {
      OVLog::log(OVLogLevelWarning,
                 "The server answered for a script result it was not sent: scriptuuid=%@, "
                 "configuuid=%@",
                 item->scriptUuid(), item->configUuid());
      continue;
    }
    matched[index] = true;
    if (item->status() == kOVResponseStatusSuccess) {
      OVLog::log(OVLogLevelDebug,
                 "Script result uploaded successfully: scriptuuid=%@, configuuid=%@",
                 item->scriptUuid(), item->configUuid());
      deleteResultFile(entries[index].file, settings);
    } else {
      // The file is kept, so a later launch can collect and send it again.
      OVLog::log(OVLogLevelError,
                 "Script result uploaded failed: scriptuuid=%@, configuuid=%@, error=%@",
                 item->scriptUuid(), item->configUuid(), item->errorMessage());
    }
  }
}

bool uploadScriptResults(OVCheckinManager& manager, OVError* error) {
  // The manager's own runner answers are passed in, so the upload and the conversation work with
  // the same object.
  OVScriptResultUpload upload(manager.settings(), manager.scriptManager().scriptConfigs(),
                              OVClock::system(), &manager.commandHandler().runnerAnswers());
  const std::vector<OVScriptResultUpload::Entry> entries = upload.collect();
  OVLog::log(OVLogLevelInfo, "Checkin manager uploadScriptResults: %@", entries.size());
  // Having nothing to send counts as success and ends before any exchange with the server.
  if (entries.empty()) {
    OVLog::log(OVLogLevelDebug, "There is no script result in either user or root folder");
    return true;
  }

  const std::optional<OVURL>& url = manager.registrationModel()->scriptResultsURL();
  // By now collect has already staged and completed the results. Their files remain for a later
  // launch, as they do when the exchange below fails.
  if (!url) {
    OVLog::log(OVLogLevelError, "Script results cannot be sent: no script results URL");
    ovu_setError(error, kOVProtocolErrorDomain, kOVProtocolErrorUnexpectedAnswer,
                 "The registration has no script results URL");
    return false;
  }
  OVError failure;
  std::shared_ptr<const ovpb::Message> answer =
      manager.exchange(url->absoluteString(), *OVScriptResultUpload::message(entries),
                       &AgentScriptsExecutionResultResponse::messageClassInfo(), &failure);
  if (!answer) {
    OVLog::log(OVLogLevelError, "Script results response with Error %@", failure);
    ovu_setError(error, kOVProtocolErrorDomain, kOVProtocolErrorUnexpectedAnswer,
                 failure.description, std::make_shared<OVError>(failure));
    return false;
  }
  // The cast relies on the class info given to exchange above: both must name the same response
  // type.
  OVScriptResultUpload::applyAnswer(
      static_cast<const AgentScriptsExecutionResultResponse&>(*answer), entries,
      manager.settings());
  return true;
}
