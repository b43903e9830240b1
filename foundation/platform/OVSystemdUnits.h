#pragma once

#include <optional>
#include <string>

#include "foundation/base/OVPlistValue.h"

// True when `label` can name a job: a safe path component of at most 200 letters, digits and
// "._:-" that does not begin with "-", so that it is one file name, one unit name, and never
// taken for an option by the job control command.
bool ovu_isUsableJobLabel(const std::string& label);

// The systemd user units that stand for one job property list: a service that runs the
// program to its end (Type=oneshot), a timer for "StartInterval" and a path unit for
// "QueueDirectories". All three are named after the job's label. With "RunAtLoad" the service
// can be enabled as well, so that it runs at every login. No unit has a start or trigger limit
// that could leave it failed; a job with watched folders pauses after each start instead,
// whether its program ran or was found missing. The timer and the path unit do not start while
// the program is missing; the service starts but skips the program.
struct OVSystemdUnits {
  std::string label;
  std::string service;
  std::optional<std::string> timer;
  std::optional<std::string> path;
  bool runAtLoad = false;

  std::string serviceName() const { return label + ".service"; }
  std::string timerName() const { return label + ".timer"; }
  std::string pathName() const { return label + ".path"; }
};

// The units of `job`, or nothing with the reason when the job cannot be expressed: no usable
// label, no absolute program, or a value that systemd cannot carry unchanged: control
// characters or bytes that are not UTF-8 anywhere; a quote, an apostrophe or a backslash in the
// program's path; a queue folder that is not absolute, has blanks at its ends, ends in a
// backslash or has a ".." component. A "StartInterval" that is not a positive integer gives no
// timer.
std::optional<OVSystemdUnits> ovu_systemdUnitsForJob(const OVPlistDictionary& job,
                                                     std::string* reason = nullptr);
