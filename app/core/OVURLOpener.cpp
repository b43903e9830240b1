/*
 * Opens an https page by running the configured command with the URL added and waiting for it to
 * end. A call passes the scheme check, then the check for a command, then the run, and the first
 * failure ends it with false.
 */
#include "app/core/OVURLOpener.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include "foundation/base/OVErrorCodes.h"
#include "foundation/base/OVURL.h"
#include "foundation/platform/OVProcess.h"
#include "foundation/platform/OVURLParts.h"

namespace {

// xdg-open hands the page to the browser and returns; a hang is cut short.
constexpr std::chrono::seconds kOpenerTimeout{30};

class CommandURLOpener : public OVURLOpener {
 public:
  explicit CommandURLOpener(std::vector<std::string> command) : command_(std::move(command)) {}

  bool openURL(const std::string& url, OVError* error) override {
    if (!ovu_isHTTPSURL(url)) {
      ovu_setError(error, kOVPOSIXErrorDomain, EINVAL,
                   "Only https pages are opened: " + ovu_URLForLog(url));
      return false;
    }
    // Past this check command_ has a first element, which the failure text below reads with
    // front().
    if (command_.empty()) {
      ovu_setError(error, kOVPOSIXErrorDomain, ENOENT, "No command opens web pages");
      return false;
    }
    OVProcessRequest request;
    // Works on a copy, so command_ never gathers URLs: {"xdg-open"} runs as {"xdg-open", url} on
    // each call.
    request.arguments = command_;
    request.arguments.push_back(url);
    request.timeout = kOpenerTimeout;
    OVProcessResult result = ovu_runProcess(request, error);
    // Tested before the exit status, which means nothing for a process that never started or was
    // cut short.
    if (!result.launched || result.timedOut) return false;
    if (result.exitStatus != 0) {
      ovu_setError(error, kOVPOSIXErrorDomain, EIO,
                   command_.front() + " failed with status " + std::to_string(result.exitStatus));
      return false;
    }
    return true;
  }

 private:
  std::vector<std::string> command_;
};

}  // namespace

std::shared_ptr<OVURLOpener> ovu_commandURLOpener(const OVSettings& settings) {
  return std::make_shared<CommandURLOpener>(settings.urlOpenerCommand);
}
