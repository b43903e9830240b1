/*
 * Turns callgrind profiles into a list of function names for the linker. A profiled run hands its
 * profile to the parser, which makes one pass over the lines, resolving numbers to names and
 * following which object is current, then tidies the collected names. The writer joins several
 * such sets into one file, first occurrence first. Nothing is shared between calls except the
 * files on disk.
 */
#include "testsupport/FunctionOrder.h"

#include <fstream>
#include <map>
#include <sstream>

#include "testsupport/ChildProgram.h"

namespace fs = std::filesystem;

// callgrind names an object (ob=, cob=) or a function (fn=, cfn=) in full once, then by its
// number; a function counts when it ran inside the program itself. Addresses without a name and
// recursion marks ('2) are left out: the linker knows neither.
std::set<std::string> ovFunctionsThatRan(const fs::path& profile, const std::string& program) {
  std::map<std::string, std::string> objects;
  std::map<std::string, std::string> functions;
  std::set<std::string> ran;
  std::string current;
  std::ifstream lines(profile);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    // Only records such as `fn=(12) main` pass; there the id is "12" and the name "main". A later
    // `fn=(12)` gives an empty name, so the stored one is looked up.
    if (equals == std::string::npos || line.size() < equals + 2 || line[equals + 1] != '(') {
      continue;
    }
    const std::string kind = line.substr(0, equals);
    const size_t close = line.find(')', equals);
    if (close == std::string::npos) continue;
    const std::string id = line.substr(equals + 2, close - equals - 2);
    const std::string name = close + 2 <= line.size() ? line.substr(close + 2) : "";
    if (kind == "ob" || kind == "cob") {
      if (!name.empty()) objects[id] = name;
      // `cob=` names the object of a callee, so it must not change whose functions the following
      // `fn=` lines belong to.
      if (kind == "ob") current = objects[id];
    } else if (kind == "fn" || kind == "cfn") {
      if (!name.empty()) functions[id] = name;
      // `cfn=` only teaches a name; a called function counts once its own `fn=` record appears
      // under the program.
      if (kind == "fn" && current == program) ran.insert(functions[id]);
    }
  }
  std::set<std::string> names;
  for (std::string name : ran) {
    // "walk'2" becomes "walk", and the set merges it with the plain entry.
    const size_t mark = name.rfind('\'');
    if (mark != std::string::npos) name.erase(mark);
    if (!name.empty() && name.rfind("0x", 0) != 0 && name[0] != '(') names.insert(name);
  }
  return names;
}

std::optional<std::set<std::string>> ovProfiledRun(const fs::path& program,
                                                   const std::vector<std::string>& environment,
                                                   const fs::path& console, const fs::path& profile,
                                                   std::chrono::milliseconds limit) {
  const ChildProgram::Result result =
      ChildProgram::run({"/usr/bin/valgrind", "--tool=callgrind", "--demangle=no",
                         "--callgrind-out-file=" + profile.string(), program.string()},
                        environment, console, limit);
  if (result.exitStatus != 0) return std::nullopt;
  return ovFunctionsThatRan(profile, program.string());
}

bool ovWriteFunctionOrder(const fs::path& order, const std::string& header,
                          const std::vector<std::set<std::string>>& groups) {
  const fs::path staged = order.string() + ".new";
  {
    // The inner scope closes the stream before the rename, so its buffered text is written out
    // first.
    std::ofstream out(staged);
    std::istringstream headerLines(header);
    for (std::string line; std::getline(headerLines, line);) out << "# " << line << "\n";
    std::set<std::string> written;
    for (const std::set<std::string>& names : groups) {
      for (const std::string& name : names) {
        // Groups {a, b} and {b, c} give a, b, c: sorted within a group, while group order is kept.
        if (written.insert(name).second) out << name << "\n";
      }
    }
    if (!out) return false;
  }
  std::error_code failed;
  fs::rename(staged, order, failed);
  return !failed;
}
