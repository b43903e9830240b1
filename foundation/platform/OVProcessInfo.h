#pragma once

#include <filesystem>
#include <string>

#include "foundation/base/OVSettings.h"

// Facts about the running process, read from the system on each call.

// The program's name as it was started, without folders ("Beaconer", "Tidewell").
std::string ovu_programName();

// The login name of the effective user; empty when the user database has no entry.
std::string ovu_userName();

// $HOME when set and absolute, otherwise the home folder of the user database; may be empty.
std::filesystem::path ovu_homeFolder();

// The running executable; empty when the system does not tell.
std::filesystem::path ovu_executablePath();

// The folder holding the running executable; empty when the system does not tell.
std::filesystem::path ovu_executableFolder();

int ovu_processId();

// The effective user's id: the owner the user's own files have.
unsigned ovu_effectiveUserId();

// The kernel's id of the calling thread: unique among the process's live threads.
unsigned ovu_threadNumber();

// Has the C library's allocator serve every thread of the process from at most `heaps` heaps.
// Call it before a second thread starts.
void ovu_limitAllocatorHeaps(int heaps);

// HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and the process's own facts, for OVSettings::defaultsFrom.
OVSettingsEnvironment ovu_currentSettingsEnvironment();
