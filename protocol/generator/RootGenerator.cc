/*
 * Turns the schema files of one protoc run into generated classes, checking the run as a whole
 * before any output is written. GenerateAll first requires one common schema folder, then gathers
 * the files with everything they import and refuses clashing class or enum check names. Only after
 * that does it create an emitter per file and let the emitters write. The first failing step ends
 * the run with false.
 */
#include "protocol/generator/RootGenerator.h"

#include <map>
#include <set>

#include "protocol/generator/FileEmitter.h"
#include "protocol/generator/Names.h"
#include "protocol/generator/RootEmitter.h"

namespace ovgen {

namespace {

// Keeps the listed order, which matters to the caller, and drops empty items: "imports=a,,b,"
// gives a and b. A parameter without the prefix gives an empty list, not an error.
std::vector<std::string> importsFrom(const std::string& parameter) {
  std::vector<std::string> imports;
  const std::string prefix = "imports=";
  if (!parameter.starts_with(prefix)) return imports;
  std::string rest = parameter.substr(prefix.size());
  size_t start = 0;
  while (start < rest.size()) {
    const size_t end = rest.find(',', start);
    const std::string item = rest.substr(start, end == std::string::npos ? end : end - start);
    if (!item.empty()) imports.push_back(item);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return imports;
}

// A failed insert ends the recursion, so a file imported along two paths is walked once.
void collectFiles(const pb::FileDescriptor* file, std::set<const pb::FileDescriptor*>& seen) {
  if (!seen.insert(file).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) collectFiles(file->dependency(i), seen);
}

// Recurses because nested types claim global names too: a Leaf inside AllKinds takes AllKinds_Leaf
// and AllKinds_Leaf_Builder.
void collectGlobalNames(const pb::Descriptor* message, std::vector<std::string>& names) {
  names.push_back(className(message));
  names.push_back(className(message) + "_Builder");
  for (int i = 0; i < message->enum_type_count(); ++i) {
    names.push_back(enumCheckName(message->enum_type(i)));
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    collectGlobalNames(message->nested_type(i), names);
  }
}

// Classes and enum checks live in one C++ namespace, so no two may share a name, across the
// root and everything it imports.
bool checkGlobalNames(const std::vector<const pb::FileDescriptor*>& files, std::string* error) {
  std::set<const pb::FileDescriptor*> all;
  for (const auto* file : files) collectFiles(file, all);
  std::map<std::string, std::string> owners;
  for (const auto* file : all) {
    // Skipped only after collection, so a file reached through a skipped one is still checked.
    if (file->name().starts_with("google/")) continue;
    std::vector<std::string> names;
    for (int i = 0; i < file->message_type_count(); ++i) {
      collectGlobalNames(file->message_type(i), names);
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      names.push_back(enumCheckName(file->enum_type(i)));
    }
    for (const auto& name : names) {
      // An existing entry stays in place, so on a clash the iterator leads to the file that
      // claimed the name first.
      auto [it, inserted] = owners.emplace(name, file->name());
      if (!inserted || isCppKeyword(name)) {
        *error = "the generated name \"" + name + "\" of " + file->name() +
                 " collides with one of " + it->second;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool RootGenerator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                             pb::compiler::GeneratorContext* context, std::string* error) const {
  return GenerateAll({file}, parameter, context, error);
}

bool RootGenerator::GenerateAll(const std::vector<const pb::FileDescriptor*>& files,
                                const std::string& parameter,
                                pb::compiler::GeneratorContext* context, std::string* error) const {
  if (files.empty()) return true;
  const std::string folder = rootFolder(files.front());
  for (const auto* file : files) {
    // Testing for an empty folder inside the loop lets the message name the file concerned.
    if (folder.empty() || rootFolder(file) != folder) {
      *error = file->name() + ": every file of one run must lie in the same schema folder";
      return false;
    }
  }
  if (!checkGlobalNames(files, error)) return false;
  std::vector<std::unique_ptr<FileEmitter>> emitters;
  // All emitters are created before the first one writes, so a schema refused by create leaves no
  // output behind.
  for (const auto* file : files) {
    auto emitter = FileEmitter::create(file, error);
    if (!emitter) return false;
    emitters.push_back(std::move(emitter));
  }
  for (const auto& emitter : emitters) {
    if (!emitter->generate(context, error)) return false;
  }
  return RootEmitter(folder, importsFrom(parameter), emitters).generate(context, error);
}

}  // namespace ovgen
