// A launch with nothing due beside a bare program, and a forced launch of one exchange beside
// the launch with nothing due and beside a mutual-TLS curl POST of the same request.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/launch/LaunchCases.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/CheckinAnswers.h"

std::vector<Case> LaunchCases::exchangeCases(const std::string& beaconer, const std::string& bare) {
  return {
      {"bare program", {bare}, [] {}, [] {}},
      {"Beaconer, nothing due",
       {beaconer},
       [this] {
         forgetPackages();
         awaitNothingDue();
       },
       [this] { (void)nothingDue(); }},
      {"Beaconer, one exchange",
       {beaconer},
       [this] {
         forgetPackages();
         force();
       },
       [this] { sentOnce(); }},
      {"curl POST of the same request", curlArguments(), [] {}, [this] { curlSent(); }},
  };
}

// The request a forced launch sends, for curl to send the same.
void LaunchCases::recordCheckinRequest() {
  force();
  if (home_.launchBeaconer().exitStatus != 0 || home_.server().checkinExchanges().empty()) {
    throw std::runtime_error("a forced launch did not check in");
  }
  checkinRequest_ = home_.server().checkinExchanges().back().http.body;
  requestFile_ = home_.path() / "checkin-request.bin";
  ovTestWriteFile(requestFile_, checkinRequest_);
  exchanges_ = home_.server().checkinExchanges().size();
}

std::vector<std::string> LaunchCases::curlArguments() {
  return {onPath("curl"),
          "--silent",
          "--show-error",
          "--fail",
          "--output",
          "/dev/null",
          "--cacert",
          home_.pki().serverCA().string(),
          "--cert",
          OVLSecIdentity::identityFile(settings_).string(),
          "--header",
          "Content-Type: application/x-protobuf",
          "--data-binary",
          "@" + requestFile_.string(),
          home_.server().checkinURL()};
}

void LaunchCases::nothingSent() const {
  if (home_.server().checkinExchanges().size() != exchanges_) {
    throw std::runtime_error("a launch checked in; nothing should have been due");
  }
}

namespace {

// The launch time the check-in policy holds; nothing when it holds none.
std::optional<double> lastLaunchIn(const OVSettings& settings) {
  const std::optional<OVPlistDictionary> policy =
      ovu_readPropertyListDictionary(OVStoredRecord(kOVCheckinPolicyFile, settings).path());
  const OVPlistValue* value = policy ? policy->find("lastCheckinAt") : nullptr;
  return value && value->real() ? std::optional<double>(*value->real()) : std::nullopt;
}

// The lines of `logged` that name packages: what a launch says about its registry.
size_t linesAboutPackages(const std::string& logged) {
  size_t lines = 0;
  for (size_t start = 0; start < logged.size();) {
    const size_t end = std::min(logged.find('\n', start), logged.size());
    std::string line = logged.substr(start, end - start);
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (line.find("package") != std::string::npos) ++lines;
    start = end + 1;
  }
  return lines;
}

}  // namespace

void LaunchCases::awaitNothingDue() {
  log_.mark();
  lastLaunch_ = lastLaunchIn(settings_);
}

// A launch with nothing due still does its part: it decides that nothing is due (its log says
// so, and that it ended), and records its launch time in the check-in policy. Gives the lines it
// logged about the package registry.
size_t LaunchCases::nothingDue() {
  nothingSent();
  const std::string logged = log_.added();
  if (logged.find("Beaconer: force - 0, on time - 0, send commands - 0") == std::string::npos ||
      logged.find("Beaconer ends!!!") == std::string::npos) {
    throw std::runtime_error("a launch with nothing due did not log its decision and its end");
  }
  const std::optional<double> launch = lastLaunchIn(settings_);
  if (!launch || (lastLaunch_ && *launch <= *lastLaunch_)) {
    throw std::runtime_error("a launch with nothing due did not record its launch time");
  }
  return linesAboutPackages(logged);
}

void LaunchCases::sentOnce() {
  const size_t before = exchanges_;
  sent();
  if (exchanges_ != before + 1) throw std::runtime_error("a launch checked in more than once");
}

// curl's POST is done when the server received exactly the request Beaconer sends.
void LaunchCases::curlSent() {
  const std::vector<ManagementServer::CheckinExchange> received = home_.server().checkinExchanges();
  if (received.size() != exchanges_ + 1 || received.back().http.body != checkinRequest_ ||
      !received.back().http.presentedClientCertificate) {
    throw std::runtime_error("curl's request did not reach the server");
  }
  exchanges_ = received.size();
}

void printExchangeGoals(const std::vector<Case>& cases) {
  // CPU time is the figure to trust on a loaded machine: waiting pushes every wall ratio
  // towards 1.
  printRoundRatio("nothing due / bare program, CPU time", cases, kNothingDue, kBare, 1.2,
                  Measure::Cpu);
  printRoundRatio("nothing due / bare program, wall", cases, kNothingDue, kBare, 1.3,
                  Measure::Wall);
  printRoundRatio("nothing due / bare program, peak memory", cases, kNothingDue, kBare, 1.3,
                  Measure::Peak);
  printRoundRatio("one exchange / nothing due, CPU time", cases, kOneExchange, kNothingDue, 2.5,
                  Measure::Cpu);
  printRoundRatio("one exchange / nothing due, wall", cases, kOneExchange, kNothingDue, 2.5,
                  Measure::Wall);
  printRoundRatio("one exchange / curl POST of the same request, CPU", cases, kOneExchange, kCurl,
                  1.2, Measure::Cpu);
  printRoundRatio("one exchange / curl POST of the same request, wall", cases, kOneExchange, kCurl,
                  1.2, Measure::Wall);
}

void printNothingDueInstructionGoal(std::vector<std::pair<double, double>> pairs) {
  auto ratio = [](const std::pair<double, double>& pair) { return pair.second / pair.first; };
  std::sort(pairs.begin(), pairs.end(),
            [&](const auto& a, const auto& b) { return ratio(a) < ratio(b); });
  const std::pair<double, double>& median = pairs[pairs.size() / 2];
  constexpr double kGoal = 1.05;
  std::printf("  %-58s %6.2f   (goal: at most %g, %s; runs %.3f to %.3f; %.0f against %.0f)\n",
              "nothing due / bare program, instructions", ratio(median), kGoal,
              goalVerdict(ratio(median) <= kGoal), ratio(pairs.front()), ratio(pairs.back()),
              median.second, median.first);
}

void printExchangeInstructionGoals(const std::vector<double>& counts) {
  printRatio("one exchange / curl POST of the same request, instructions",
             counts[kOneExchange] / counts[kCurl], 1.2);
}
