/*
 * Decides what becomes of the packages of an install command and moves each through its later
 * states, leaving storage to the one store it owns. decideCommand() narrows a command's requests
 * in two passes and submits what remains in a single take; handOver() follows, then answer(),
 * fail() or expire() ends the wait. Lookups ask the same store that the transitions change. Beside
 * that store the ledger holds only a reference to a clock, from which takes, hand-offs and waits
 * get their times.
 */
#include "Beaconer/packages/OVPackageLedger.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Beaconer/packages/OVPackageDescription.h"
#include "Beaconer/packages/OVPackageStore.h"
#include "foundation/base/OVClock.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/storage/OVStoredRecord.h"

namespace {

// Serves two cases in decideCommand(): a package the store has in progress, and one named twice in
// a command. The logged state is therefore fixed text, not a lookup.
void logSkipped(const std::string& bundleID) {
  OVLog::log(OVLogLevelDebug, "Skip to download the package with bundleID %@, the state is %@",
             bundleID, OVPackageInfo::storedText(OVPackageState::InProgress));
}

// None becomes Taken, so decideCommand() can tell success from refusal by the reason alone.
OVPackageLedger::Reason reasonOf(OVPackageStore::TakeAnswer::Refusal refusal) {
  using Refusal = OVPackageStore::TakeAnswer::Refusal;
  switch (refusal) {
    case Refusal::None:
      return OVPackageLedger::Reason::Taken;
    case Refusal::UnkeepableText:
      return OVPackageLedger::Reason::UnkeepableText;
    case Refusal::Full:
      return OVPackageLedger::Reason::RegistryFull;
    case Refusal::Unrecorded:
      return OVPackageLedger::Reason::TakeUnrecorded;
  }
  // Reached only by a value outside the enumerators; it counts as a refusal, never as a take.
  return OVPackageLedger::Reason::TakeUnrecorded;
}

}  // namespace

OVPackageLedger::OVPackageLedger(const OVSharedSettings& settings, const OVClock& clock)
    : OVPackageLedger(settings, clock, false) {}

// The clock is kept by reference and must outlive the ledger.
OVPackageLedger::OVPackageLedger(const OVSharedSettings& settings, const OVClock& clock,
                                 bool readOnly)
    : store_(std::make_unique<OVPackageStore>(settings, readOnly)), clock_(clock) {
  store_->open();
}

std::unique_ptr<OVPackageLedger> OVPackageLedger::openToRead(const OVSettings& settings) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<OVPackageLedger>(new OVPackageLedger(settings, OVClock::system(), true));
}

// Fractional seconds since the epoch, the unit expire() relies on when it compares a difference
// with its limit.
double OVPackageLedger::now() const {
  return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
}

// Defined here because the header only forward-declares the store, and unique_ptr needs the
// complete type to delete it.
OVPackageLedger::~OVPackageLedger() = default;

OVPackageState OVPackageLedger::state(const std::string& bundleID) const {
  // The store's in-progress answer wins over the record, which is read only when that answer is
  // no.
  if (store_->isInProgress(bundleID)) return OVPackageState::InProgress;
  const OVPackageInfoPtr package = store_->record(bundleID);
  return package ? package->state() : OVPackageState::Invalid;
}

std::string OVPackageLedger::storedState(const std::string& bundleID) const {
  const OVPackageInfoPtr package = store_->record(bundleID);
  return package ? package->storedState() : std::string(OVPackageInfo::kStateInvalid);
}

OVPackageInfoPtr OVPackageLedger::record(const std::string& bundleID) const {
  return store_->record(bundleID);
}

std::vector<OVPackageInfoPtr> OVPackageLedger::records() const {
  std::vector<OVPackageInfoPtr> all;
  for (const auto& [key, package] : store_->records()) all.push_back(package);
  return all;
}

std::string OVPackageLedger::nameOf(const std::string& bundleID) const {
  return store_->nameOf(bundleID);
}

std::vector<OVPackageIdentity> OVPackageLedger::installed() const {
  std::vector<OVPackageIdentity> installed;
  for (const auto& [key, package] : store_->records()) {
    if (package->state() != OVPackageState::Installed) continue;
    // The braces fill the identity by position, so this order must follow its declaration.
    installed.push_back(
        {package->bundleID(), package->version(), package->name(), package->ovphash()});
  }
  return installed;
}

std::vector<std::string> OVPackageLedger::inProgress() const { return store_->inProgress(); }

bool OVPackageLedger::isInProgress(const std::string& bundleID) const {
  return store_->isInProgress(bundleID);
}

std::optional<OVPackageLedger::Times> OVPackageLedger::handoffTimes(
    const std::string& bundleID) const {
  return store_->times(bundleID);
}

// With no URL and complete set, neither DisplacedByURL nor Incomplete can result here.
std::vector<OVPackageLedger::Decision> OVPackageLedger::takeFromCommand(
    const std::vector<OVPackageIdentity>& packages) {
  std::vector<Request> requests;
  requests.reserve(packages.size());
  for (const OVPackageIdentity& package : packages)
    requests.push_back({package, std::nullopt, true});
  return decideCommand(std::move(requests));
}

// For example, A at u1, B at u1, A at u2: B displaces the first A, and the second A still stands,
// because the pass over names looks only at remaining candidates. The decisions are DisplacedByURL
// for the first, while the other two go to the store.
std::vector<OVPackageLedger::Decision> OVPackageLedger::decideCommand(
    std::vector<Request> requests) {
  std::vector<Decision> decisions;
  // Made whole before any view of their texts is taken, so that none moves.
  decisions.reserve(requests.size());
  // Decisions start as Skipped and Incomplete, so a later skip has to set only its reason, and an
  // incomplete request nothing.
  for (Request& request : requests) {
    decisions.push_back(
        {std::move(request.package), Verdict::Skipped, Reason::Incomplete, std::move(request.url)});
  }
  // Decision has no such field, so the flags are copied out before the requests are freed.
  std::vector<bool> complete;
  complete.reserve(requests.size());
  for (const Request& request : requests) complete.push_back(request.complete);
  // Swapping with an empty vector releases the storage; clear() would keep the capacity.
  std::vector<Request>().swap(requests);
  // The requests that reach the registry's judgement, by place; a request displaced by a later
  // one of its URL leaves it again.
  std::vector<bool> candidate(decisions.size(), false);
  {
    // Keyed by views of the decisions' texts: a command may name thousands of packages.
    std::unordered_map<std::string_view, size_t> byURL;
    for (size_t i = 0; i < decisions.size(); ++i) {
      const OVPackageIdentity& package = decisions[i].package;
      // Such a package is refused alone, before any record, hand-off or download is made of it.
      if (const std::optional<std::string> why = OVPackageInfo::unstorableText(
              package.bundleID, package.version, package.name, package.hash)) {
        OVLog::log(OVLogLevelError, "The package with bundleID %@ is not installed: %@",
                   OVPackageInfo::printable(package.bundleID), *why);
        decisions[i].verdict = Verdict::Refused;
        decisions[i].reason = Reason::UnkeepableText;
        continue;
      }
      // Comes after the text check, so an incomplete request with an unstorable text is Refused,
      // not Skipped.
      if (!complete[i]) continue;
      // One in progress has its download or its runner already.
      if (store_->isInProgress(package.bundleID)) {
        logSkipped(package.bundleID);
        decisions[i].reason = Reason::InProgress;
        continue;
      }
      candidate[i] = true;
      if (!decisions[i].url) continue;
      // One download per URL: the later request takes the place of the earlier, which is then
      // neither taken nor announced, so that it cannot stay "InProgress".
      const auto [same, first] = byURL.try_emplace(*decisions[i].url, i);
      if (first) continue;
      OVLog::log(OVLogLevelWarning,
                 "The InstallApp request names the URL of bundleID %@ again for bundleID %@; only "
                 "the later is downloaded",
                 decisions[same->second].package.bundleID, package.bundleID);
      // The map keeps the place of the URL's current holder. With requests 0, 1 and 2 at one URL,
      // 1 drops 0, then 2 drops 1, and only 2 remains. The key still views the text of request 0,
      // which stays alive in its decision.
      candidate[same->second] = false;
      decisions[same->second].reason = Reason::DisplacedByURL;
      same->second = i;
    }
  }

  std::vector<size_t> places;
  {
    std::unordered_set<std::string_view> named;
    for (size_t i = 0; i < decisions.size(); ++i) {
      if (!candidate[i]) continue;
      // The first request of a package in a command stands.
      if (!named.insert(decisions[i].package.bundleID).second) {
        logSkipped(decisions[i].package.bundleID);
        decisions[i].reason = Reason::NamedAgain;
        continue;
      }
      places.push_back(i);
    }
  }
  // Pointed at rather than copied or moved.
  std::vector<const OVPackageIdentity*> taken;
  // These pointers lead into decisions, which must not grow or be reordered until the take
  // returns.
  taken.reserve(places.size());
  for (const size_t place : places) taken.push_back(&decisions[place].package);
  std::vector<OVPackageStore::TakeAnswer> answers;
  // With no candidates left the store is not called at all.
  const bool landed = taken.empty() || store_->take(taken, now(), &answers);
  if (!landed) {
    OVLog::log(OVLogLevelError,
               "The packages of the install command are not downloaded: their records cannot be "
               "written");
  }
  // Answers pair with places by index: with places 1 and 4, the second answer settles decision 4.
  // Verdicts come from the answers, not from whether the take landed.
  for (size_t i = 0; i < answers.size(); ++i) {
    Decision& decision = decisions[places[i]];
    const OVPackageStore::TakeAnswer& answer = answers[i];
    decision.reason = reasonOf(answer.why);
    if (decision.reason == Reason::Taken) {
      decision.verdict = Verdict::Taken;
      continue;
    }
    decision.verdict = Verdict::Refused;
    if (!answer.refusal.empty()) ovu_consoleLog(answer.refusal);
    OVLog::log(OVLogLevelError, "The package with bundleID %@ is not downloaded: %@",
               OVPackageInfo::printable(decision.package.bundleID),
               decision.reason == Reason::RegistryFull ? "the package registry is full"
                                                       : "the package registry cannot take it");
  }
  return decisions;
}

bool OVPackageLedger::handOver(const std::vector<std::string>& bundleIDs) {
  return store_->handOver(bundleIDs, now());
}

bool OVPackageLedger::fail(const std::string& bundleID) {
  return store_->setState({bundleID}, OVPackageState::Error);
}

OVPackageLedger::Answer OVPackageLedger::answer(const std::string& bundleID, bool installed) {
  Answer answer;
  // The name is filled in whether or not the outcome is recorded, so a caller must check recorded
  // separately.
  answer.name = store_->nameOf(bundleID);
  answer.recorded =
      store_->setState({bundleID}, installed ? OVPackageState::Installed : OVPackageState::Error);
  return answer;
}

std::vector<OVPackageLedger::GivenUp> OVPackageLedger::expire(const std::set<std::string>& awaited,
                                                              std::chrono::seconds limit) {
  std::vector<GivenUp> givenUp;
  // One reading of the clock serves the whole pass, for the comparisons and for the waits started
  // at the end.
  const double time = now();
  std::vector<std::string> unrecorded;
  std::vector<std::string> due;
  for (const std::string& bundleID : inProgress()) {
    if (awaited.count(bundleID)) continue;
    const std::optional<Times> times = store_->times(bundleID);
    if (!times) {
      unrecorded.push_back(bundleID);
      continue;
    }
    // The limit itself still waits: handed over at 1000 with a limit of 3600, a package stays at
    // 4600 and is due at 4601. The raw count is subtracted, so Times must count in seconds. A
    // clock set back gives a negative difference, which also waits on.
    if (times->handedOver && time - times->handedOver->time_since_epoch().count() <=
                                 static_cast<double>(limit.count())) {
      continue;
    }
    due.push_back(bundleID);
  }
  // Names are collected before the states change. A group is reported whole or not at all: when
  // its setState() fails, nothing is added to the result.
  auto giveUp = [&](const std::vector<std::string>& bundleIDs, bool waitUnrecorded) {
    std::vector<GivenUp> named;
    for (const std::string& bundleID : bundleIDs) {
      named.push_back({bundleID, store_->nameOf(bundleID), waitUnrecorded});
    }
    if (bundleIDs.empty() || !store_->setState(bundleIDs, OVPackageState::Error)) return;
    givenUp.insert(givenUp.end(), named.begin(), named.end());
  };
  // The two groups are written separately, so a failure for one does not keep the other from being
  // given up.
  giveUp(due, false);
  // A wait that cannot be recorded would start anew at every conversation and never end.
  if (!unrecorded.empty() && !store_->handOver(unrecorded, time)) giveUp(unrecorded, true);
  return givenUp;
}

std::filesystem::path OVPackageLedger::registryURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageRegistryFile, settings).path();
}

size_t OVPackageLedger::packageCount() const { return store_->recordCount(); }

std::optional<bool> OVPackageLedger::holdsAny(OVPackageState state) const {
  const std::optional<uint64_t> count = store_->countIn(state);
  // An unknown count is passed on as nothing, which a caller must not read as false; a known count
  // of 0 gives false.
  if (!count) return std::nullopt;
  return *count > 0;
}

std::string OVPackageLedger::description() const { return store_->description(); }

std::vector<std::string> OVPackageLedger::findings() const { return store_->findings(); }

size_t OVPackageLedger::packageCountOf(std::string_view description) {
  return OVPackageDescription::packageCountOf(description);
}
