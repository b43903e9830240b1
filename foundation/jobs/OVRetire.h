#pragma once

#include "foundation/base/OVSettings.h"
#include "foundation/jobs/OVJobControl.h"

// The local retire: returns the device to its state before enrolment as far as this client's
// own traces go. In order: the client's user defaults (all but "ORBServer", which the next
// enrolment may use), every file of the scripts tree, the files of the application data folder
// that the list of stored files (kOVStoredFiles) says a retire removes, the acknowledged push
// token ("lastSent" of apns.plist becomes "" so the token is sent again after the next
// enrolment), the client identity, and last the launch jobs of the runner and of Beaconer. Each
// step works on what it finds and ignores what is missing, so an interrupted retire can simply
// run again. The log files stay.
void retire(const OVSettings& settings, OVJobControl& jobControl);

// The retire with the system's job control.
void retire(const OVSettings& settings);
