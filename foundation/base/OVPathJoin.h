#pragma once

#include <concepts>
#include <filesystem>
#include <initializer_list>
#include <string_view>

// `folder / part / part ...` as one string parsed once. Each `/` of std::filesystem::path copies
// the left side's list of components and grows it again, and a launch builds its many paths this
// way from a few folders; the result is the same path, component for component.
std::filesystem::path ovu_joinPath(std::string_view folder,
                                   std::initializer_list<std::string_view> parts);
// Taken only as itself, so that a literal folder goes to the one above unparsed.
template <std::same_as<std::filesystem::path> Path>
std::filesystem::path ovu_joinPath(const Path& folder,
                                   std::initializer_list<std::string_view> parts) {
  return ovu_joinPath(std::string_view(folder.native()), parts);
}
