#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVStoredRecord.h"

// The packages refused from install commands whose failure the server has not taken yet. The
// command was acknowledged as taken, so the server never sends it again: a refusal lost before
// its report would leave the server believing the package on its way for ever. Each refusal is
// therefore on disk before the acknowledgement goes out and leaves it only once an answer of
// status 1 came back for the request that carried its report; a failed exchange, an error
// answer or a launch that ends first leaves it for the next conversation. A kill between that
// answer and the write that forgets it makes the next launch report it a second time.
//
// Kept as "PackageRefusals.plist" in the application data folder: an XML property list whose
// "Refusals" array holds, oldest first, the command UUID and the refused bundle identifiers of
// each, as data (the server's bytes, which need not be property-list text). A damaged record is
// set aside (logged) and the list starts empty; one whose read failed is left alone, and the
// refusals of this launch are then kept in memory only.
class OVPackageRefusals {
 public:
  struct Refusal {
    std::string commandUuid;
    std::vector<std::string> bundleIDs;
    bool operator==(const Refusal&) const = default;
  };

  // `settings` outlive the object. Nothing is read until a refusal is first asked for.
  explicit OVPackageRefusals(const OVSettings& settings);

  // <application data folder>/PackageRefusals.plist; empty without an application data folder.
  static std::filesystem::path plistURL(const OVSettings& settings);

  // What the record holds, read as it is and never written (a damaged one is not set aside).
  struct Contents {
    // Oldest first; none when there is no record.
    std::vector<Refusal> refusals;
    // Entries of another shape, which hold no refusal.
    size_t entriesLeftOut = 0;
  };
  // Nothing when the record is damaged or cannot be read, with *failure and *error saying why.
  static std::optional<Contents> read(const OVSettings& settings, OVStoredFileFailure* failure,
                                      OVError* error = nullptr);

  // Kept until taken(): on disk before it returns, or, when it cannot be written, for this
  // launch only (logged at level Error). A refusal of a command already kept (the server sent
  // the command again) takes the earlier one's place rather than being reported twice.
  void add(Refusal refusal);
  // The oldest refusal not taken yet, or nothing.
  std::optional<Refusal> front() const;
  bool empty() const;
  // The server took the report of front(): it is forgotten, on disk too.
  void taken();

 private:
  static std::optional<Contents> readRecord(const OVStoredRecord& record,
                                            OVStoredFileFailure* failure, OVError* error);
  void load() const;
  // Writes the list, or removes the record when the list is empty; logs a failure with `what`
  // it means.
  void save(const std::string& what) const;

  const OVStoredRecord record_;
  mutable bool loaded_ = false;
  // The record's read failed on its way: it may hold refusals, so it is never written over.
  mutable bool unreadable_ = false;
  mutable std::vector<Refusal> refusals_;
};
