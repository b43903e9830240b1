#pragma once

#include <memory>
#include <string>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"

// Opens a web page in the user's browser.
class OVURLOpener {
 public:
  virtual ~OVURLOpener() = default;

  // Opens `url`. Only https pages are opened; anything else fails with EINVAL in the POSIX
  // domain. False with *error also when the opener could not be started or reported failure.
  [[nodiscard]] virtual bool openURL(const std::string& url, OVError* error = nullptr) = 0;
};

// The opener of this system: settings.urlOpenerCommand (xdg-open by default) with the URL as
// its one last argument, so that no character of the URL can become part of a command.
std::shared_ptr<OVURLOpener> ovu_commandURLOpener(const OVSettings& settings);
