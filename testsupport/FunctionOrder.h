#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

// What the build's order makers share: the functions of a program that ran, read from a callgrind
// profile, and the order file the link takes (ov_order_functions).

// The functions of `program` that ran, by their symbol names, from a callgrind profile written
// with --demangle=no.
std::set<std::string> ovFunctionsThatRan(const std::filesystem::path& profile,
                                         const std::string& program);

// Writes the names of each group in turn (a name an earlier group wrote is not written again),
// one a line after the `#` lines of `header`, to `order` whole (a staged file renamed over it),
// so that a failed build never leaves half a list for the next link. False when it cannot be
// written.
bool ovWriteFunctionOrder(const std::filesystem::path& order, const std::string& header,
                          const std::vector<std::set<std::string>>& groups);
