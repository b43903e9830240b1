#include "Beaconer/packages/OVPackageStoreModel.h"

#include <iterator>
#include <utility>

#include "Beaconer/packages/OVPackageDescription.h"
#include "foundation/base/OVChecksum.h"

namespace Archive = OVPackageRegistryArchive;

OVPackageStoreModel::OVPackageStoreModel(OVPackageStoreSnapshot snapshot)
    : known_(std::move(snapshot)) {}

OVPackageStoreModel::OVPackageStoreModel(Packages records,
                                         const std::map<std::string, OVPackageStoreTimes>& times,
                                         const OVPropertyListExtent& lastArchive)
    : known_(OVPackageStoreSnapshot::of(records, times, lastArchive, false)),
      records_(std::move(records)) {}

bool OVPackageStoreModel::takeKeys(std::string content) {
  keysTaken_ = known_.takeTable(std::move(content));
  return keysTaken_;
}

std::optional<char> OVPackageStoreModel::codeOf(const std::string& key) const {
  if (records_) {
    auto found = records_->find(key);
    if (found == records_->end()) return std::nullopt;
    return found->second->stateCode();
  }
  if (auto changed = changedKeys_.find(ovu_checksum(key)); changed != changedKeys_.end()) {
    return changed->second;
  }
  return known_.codeOf(key);
}

const OVPackageStoreModel::Pending* OVPackageStoreModel::pending(const std::string& key) const {
  auto found = known_.inProgress.find(key);
  return found == known_.inProgress.end() ? nullptr : &found->second;
}

std::string OVPackageStoreModel::description() const {
  return OVPackageDescription::of(known_.described, known_.records);
}

std::optional<std::string> OVPackageStoreModel::stateTextOf(const std::string& key,
                                                            char code) const {
  if (records_) return records_->at(key)->storedState();
  const std::optional<OVPackageState> state = ovu_stateCoded(code);
  if (!state) return std::nullopt;
  return std::string(OVPackageInfo::storedText(*state));
}

OVPropertyListExtent OVPackageStoreModel::grown(const OVPropertyListExtent& count, uint64_t records,
                                                const OVPackageInfo& package) {
  const OVPropertyListExtent before = Archive::structureOf(records);
  const OVPropertyListExtent after = Archive::structureOf(records + 1);
  OVPropertyListExtent grown = count;
  grown.values += after.values - before.values;
  grown.expandedBytes += after.expandedBytes - before.expandedBytes +
                         Archive::countedBytesOf(package.bundleID(), package);
  return grown;
}

void OVPackageStoreModel::restate(const std::string& key, char code, OVPackageState state) {
  if (const std::optional<std::string> before = stateTextOf(key, code)) {
    known_.count.expandedBytes += Archive::countedBytesOf(OVPackageInfo::storedText(state));
    known_.count.expandedBytes -= Archive::countedBytesOf(*before);
  } else {
    known_.countExact = false;
  }
  if (records_) {
    records_->at(key)->setState(state);
  } else {
    changedKeys_[ovu_checksum(key)] = ovu_spellingOf(state).code;
  }
  if (auto described = known_.described.find(key); described != known_.described.end()) {
    described->second->setState(state);
  }
}

void OVPackageStoreModel::apply(const OVPackageStoreChange& change) {
  using Kind = OVPackageStoreChange::Kind;
  const std::string& key = change.key;
  switch (change.kind) {
    case Kind::Store:
      break;
    case Kind::Take: {
      std::optional<std::string> name;
      if (const std::optional<char> code = codeOf(key)) {
        restate(key, *code, OVPackageState::InProgress);
        if (records_) {
          name = records_->at(key)->name();
        } else if (auto described = known_.described.find(key);
                   described != known_.described.end()) {
          name = described->second->name();
        }
      } else {
        const auto record =
            std::make_shared<OVPackageInfo>(key, change.version, change.name, change.hash);
        known_.count = grown(known_.count, known_.records, *record);
        ++known_.records;
        name = change.name;
        auto& described = known_.described;
        if (described.size() < OVPackageDescription::kDescribedPackages ||
            key < described.rbegin()->first) {
          if (described.size() == OVPackageDescription::kDescribedPackages) {
            described.erase(std::prev(described.end()));
          }
          described[key] =
              std::make_shared<OVPackageInfo>(key, change.version, change.name, change.hash);
        }
        if (records_) {
          (*records_)[key] = record;
        } else {
          changedKeys_[ovu_checksum(key)] = ovu_spellingOf(OVPackageState::InProgress).code;
        }
      }
      known_.inProgress[key] = {name, {change.taken, std::nullopt}};
      break;
    }
    case Kind::HandOver:
      if (auto found = known_.inProgress.find(key); found != known_.inProgress.end()) {
        found->second.times.handedOver = change.handed;
      }
      break;
    case Kind::State: {
      const std::optional<char> code = codeOf(key);
      if (!code) break;
      restate(key, *code, change.state);
      if (change.state != OVPackageState::InProgress) {
        known_.inProgress.erase(key);
      } else if (!known_.inProgress.count(key)) {
        known_.inProgress[key] = {
            records_ ? std::optional(records_->at(key)->name()) : std::nullopt, {}};
      }
      break;
    }
    case Kind::Times:
      if (auto found = known_.inProgress.find(key); found != known_.inProgress.end()) {
        found->second.times = {change.taken, change.handed};
      }
      break;
  }
}

OVPackageStoreSnapshot& OVPackageStoreModel::snapshot(bool* keysChanged) {
  if (records_) {
    std::map<std::string, OVPackageStoreTimes> times;
    for (const auto& [key, pending] : known_.inProgress) times[key] = pending.times;
    known_ = OVPackageStoreSnapshot::of(*records_, times, known_.lastArchive, true);
    *keysChanged = true;
  } else {
    // A launch that changed a few states leaves the key table's file as it is.
    *keysChanged = known_.change(changedKeys_);
    changedKeys_.clear();
  }
  return known_;
}
