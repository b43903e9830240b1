#pragma once

#include <filesystem>
#include <string>

#include "foundation/base/OVSettings.h"

// Facts about the running process, read from the system on each call but for the process's and
// the thread's ids, which do not change while the process and the thread live.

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

// Gives the system back the pages the C library's allocator holds free, in every heap: a heap
// keeps what it once held, and memory one thread freed in another thread's heap serves neither.
void ovu_returnFreedMemory();

// HOME, the XDG folders and the process's own facts, for OVSettings::defaultsFrom. The program
// gives its own name ("Tidewell", "Beaconer"), which names its log file: the name it was
// started under (a link such as /usr/bin/tidewell) would name another file.
OVSettingsEnvironment ovu_currentSettingsEnvironment(std::string programName);
