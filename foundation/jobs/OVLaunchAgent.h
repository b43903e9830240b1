#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"
#include "foundation/jobs/OVJobControl.h"

// One launch job file: a property list describing a background job of Beaconer or the runner.
// An instance lives for one edit: open it, replace its dictionary, save, restart. A saved file
// is in force only after restart(), which has the job control read it again.
class OVLaunchAgent {
 public:
  // Reads the job at `path`; a missing or unreadable file leaves dict() empty. `settings`
  // outlive the agent.
  OVLaunchAgent(std::filesystem::path path, const OVSettings& settings,
                std::shared_ptr<OVJobControl> jobControl);

  const std::optional<OVPlistDictionary>& dict() const { return dict_; }
  void setDict(std::optional<OVPlistDictionary> dict) { dict_ = std::move(dict); }
  const std::filesystem::path& path() const { return path_; }

  // Writes dict() to the file as an XML property list: through the privileged writer when the
  // file lies in the privileged folder, otherwise atomically after creating its folder. False
  // when there is nothing to write or the write failed; the file is then unchanged.
  bool save();

  // Unloads the job, whether it was loaded or not, and loads it again; true when the load
  // succeeded.
  bool restart();

  // Deletes the job file at `path` and has the job control forget the job named by its
  // "Label". A file without a usable label is left alone, as is its job. Failures are logged,
  // never returned.
  static void removePath(const std::filesystem::path& path, OVJobControl& jobControl);

 private:
  std::filesystem::path path_;
  const OVSettings& settings_;
  std::shared_ptr<OVJobControl> jobControl_;
  std::optional<OVPlistDictionary> dict_;
};
