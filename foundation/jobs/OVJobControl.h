#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/base/OVSettings.h"
#include "foundation/platform/OVSystemdUnits.h"

// Loads, unloads and removes the background jobs described by job property lists (the keys
// "Label", "Program", "ProgramArguments", "RunAtLoad", "StartInterval", "QueueDirectories").
// Each operation answers whether it succeeded and logs its own failures.
class OVJobControl {
 public:
  virtual ~OVJobControl() = default;

  // Makes the job of the property list at `jobFile` known to the scheduler and starts its
  // triggers; with "RunAtLoad" it also starts the job once.
  virtual bool load(const std::filesystem::path& jobFile) = 0;
  // Stops the triggers of that job. A run of the job in progress goes on to its end, so a job
  // may reload itself.
  virtual bool unload(const std::filesystem::path& jobFile) = 0;
  // Forgets the job with `label` entirely. A run in progress goes on to its end.
  virtual bool remove(const std::string& label) = 0;
};

// The job control of this system: systemd user units driven by settings.jobControlCommand.
std::shared_ptr<OVJobControl> ovu_systemJobControl(const OVSettings& settings);
