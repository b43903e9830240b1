#pragma once

// Qt ends a program with abort() and a paragraph suggesting a reinstall when no platform plugin
// can start, as when there is no display. While one of these lives (around the construction of
// the application object), that end becomes one line on the console and status 1, and the
// platform plugins' warnings that led to it are held back; when it goes, any held warnings are
// passed on as Qt would have written them.
class OVDisplayRequirement {
 public:
  OVDisplayRequirement();
  ~OVDisplayRequirement();
  OVDisplayRequirement(const OVDisplayRequirement&) = delete;
  OVDisplayRequirement& operator=(const OVDisplayRequirement&) = delete;

  static constexpr const char* kNoDisplayLine =
      "Tidewell needs a graphical session: no display could be opened";
};
