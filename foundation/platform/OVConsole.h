#pragma once

#include <functional>
#include <string>
#include <string_view>

// The journal's priorities, written as sd-daemon prefixes ("<3>") before console lines.
enum class OVConsolePriority { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// The system console of both programs: one line per call on standard error, which the
// session's journal collects with its own time stamp and process prefix. When standard error
// is the journal's stream, every line of the text carries `priority` as its prefix, so that the
// journal files it at that priority; elsewhere the text goes out as it is.
void ovu_consoleLog(std::string_view line, OVConsolePriority priority = OVConsolePriority::Info);
// The line `lead` followed by `text`, without putting them together where nothing needs them
// whole: a message's dump is megabytes.
void ovu_consoleLog(std::string_view lead, std::string_view text, OVConsolePriority priority);

// Whether standard error is the journal's stream, decided once per process.
bool ovu_consoleIsJournal();

// Whether `fd` is the stream systemd connected to the journal: `journalStream` is the
// "device:inode" it put in JOURNAL_STREAM, and a descriptor that was redirected since (a child
// inheriting the variable with standard error sent elsewhere) no longer matches it.
bool ovu_isJournalStream(std::string_view journalStream, int fd);

// `text` as the journal reads it: each of its lines prefixed with the priority, so that the
// lines after the first keep it too.
std::string ovu_journalText(std::string_view text, OVConsolePriority priority);

// Replaces where console lines go; an empty sink restores standard error. The sink receives the
// text without priority prefixes. A test seam.
using OVConsoleSink = std::function<void(std::string_view line)>;
void ovu_setConsoleSink(OVConsoleSink sink);
