#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/jobs/OVJobControl.h"

// Job control that only records what it was asked to do, answering with the configured
// results; for tests of the code above the job control.
class OVRecordingJobControl : public OVJobControl {
 public:
  bool load(const std::filesystem::path& jobFile) override {
    calls.push_back("load " + jobFile.string());
    return loadSucceeds;
  }
  bool unload(const std::filesystem::path& jobFile) override {
    calls.push_back("unload " + jobFile.string());
    return unloadSucceeds;
  }
  bool remove(const std::string& label) override {
    calls.push_back("remove " + label);
    return true;
  }

  std::vector<std::string> calls;
  bool loadSucceeds = true;
  bool unloadSucceeds = true;
};
