#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What the build's order makers share: the functions of a program that ran, read from a callgrind
// profile, and the order file the link takes (ov_order_functions).

// The functions of `program` that ran, by their symbol names, from a callgrind profile written
// with --demangle=no.
std::set<std::string> ovFunctionsThatRan(const std::filesystem::path& profile,
                                         const std::string& program);

// The functions of `program` that ran in one run of it, with no argument, under callgrind (from
// /usr/bin/valgrind) with `environment`, its output in `console` and its profile at `profile`;
// nothing when the run failed or took longer than `limit`.
std::optional<std::set<std::string>> ovProfiledRun(const std::filesystem::path& program,
                                                   const std::vector<std::string>& environment,
                                                   const std::filesystem::path& console,
                                                   const std::filesystem::path& profile,
                                                   std::chrono::milliseconds limit);

// Writes the names of each group in turn (a name an earlier group wrote is not written again),
// one a line after the `#` lines of `header`, to `order` whole (a staged file renamed over it),
// so that a failed build never leaves half a list for the next link. False when it cannot be
// written.
bool ovWriteFunctionOrder(const std::filesystem::path& order, const std::string& header,
                          const std::vector<std::set<std::string>>& groups);
