#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/core/OVAppShell.h"
#include "app/qt/OVWebSurface.h"
#include "foundation/base/OVSettings.h"

class QApplication;

// What the Tidewell program starts from; its main gathers it from the process.
struct OVTidewellLaunch {
  OVSettings settings;
  // The settings file's complaints, logged once the log has its folder.
  std::vector<std::string> settingsWarnings;
  OVRunningApp app;
  // Makes the registration window's web surfaces, which live in a library of their own.
  std::function<OVWebSurfaceFactory(const OVSettings&)> webSurfaces;
};

// Has the toolkit draw with one worker thread at most, ended as soon as it has nothing left to
// draw: a tall gradient (the licence's scroll bar) would otherwise start several and keep them.
void ovu_keepNoDrawingWorkers();

// The Tidewell program on `application`, from its start-up to the end of its loop; gives the
// program's exit status. Running as root or from outside the install folders shows the critical
// alert and gives 1 before anything of the start-up runs: no folder or file is made.
int ovu_runTidewell(QApplication& application, OVTidewellLaunch launch);

// `tidewell --quit`: asks the Tidewell running for this home to quit, as its Quit item does,
// and waits for it to end (to let go of its lock); all of it within nine seconds. Needs no display
// and writes nothing; 0 whether or not one was running or ended in time.
int ovu_quitRunningTidewell(const OVSettings& settings);
