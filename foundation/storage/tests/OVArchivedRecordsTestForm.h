#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/storage/OVArchivedRecords.h"

// The form of the records that the tests of the archive's writer and readers archive.
inline const OVArchivedRecordsForm& toolForm() {
  static const OVArchivedRecordsForm kForm{{"OVTool", {"OVTool", "NSObject"}},
                                           {"label", "state", "note"}};
  return kForm;
}

// What a reader makes of an archive: the records it visited, or why it refused them.
struct ReadOutcome {
  std::vector<std::string> visited;
  std::string refusal;
  bool operator==(const ReadOutcome&) const = default;
};

inline ReadOutcome readAll(std::string_view bytes, const OVPropertyListBounds& bounds = {}) {
  ReadOutcome outcome;
  OVError error;
  if (!ovu_readArchivedRecords(
          bytes, bounds, toolForm(),
          [&](std::string_view key, const std::vector<std::string_view>& fields) {
            outcome.visited.emplace_back(key);
            outcome.visited.insert(outcome.visited.end(), fields.begin(), fields.end());
          },
          &error)) {
    outcome.refusal = error.description.empty() ? "(no description)" : error.description;
  }
  return outcome;
}
