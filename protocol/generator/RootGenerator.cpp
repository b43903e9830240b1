/*
 * Drives one protoc run: it reads the generator parameter, validates the schema files together,
 * then has each file's emitter and finally the root emitter write their output. The order matters,
 * since parameter, folder and name errors must surface before anything is written. The name check
 * covers the whole import closure, while code is emitted just for the files of the run. Each step
 * reports failure by returning false, which ends the run.
 */
#include "protocol/generator/RootGenerator.h"

#include <map>
#include <set>

#include "protocol/generator/FileEmitter.h"
#include "protocol/generator/Names.h"
#include "protocol/generator/RootEmitter.h"

namespace ovgen {

namespace {

// Drops empty items, so "a,,b," gives a and b, and an empty text gives no items. The loop may run
// with start equal to the size, where substr still validly returns an empty string.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(separator, start);
    std::string item = text.substr(start, end == std::string::npos ? end : end - start);
    if (!item.empty()) items.push_back(std::move(item));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return items;
}

// The defaults hold when the parameter is empty: no imports, and registration in declaration
// order.
struct Parameters {
  std::vector<std::string> imports;
  bool registerByNumber = false;
};

// "imports=a,b+order=number": settings joined by '+', lists by ','. protoc keeps the text
// after the last colon as the output folder, so neither may contain a colon.
bool parseParameters(const std::string& parameter, Parameters* parameters, std::string* error) {
  for (const auto& setting : split(parameter, '+')) {
    const size_t equals = setting.find('=');
    // Without an equals sign the position is npos, so the whole setting becomes the key and the
    // value is empty.
    const std::string key = setting.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : setting.substr(equals + 1);
    if (key == "imports") {
      // Assigns instead of appending, so a repeated setting replaces the earlier one:
      // "imports=a+imports=b" leaves just b.
      parameters->imports = split(value, ',');
    } else if (key == "order" && (value == "number" || value == "declaration")) {
      parameters->registerByNumber = value == "number";
    } else {
      *error = "unknown generator parameter \"" + setting + "\"";
      return false;
    }
  }
  return true;
}

// The set doubles as the visited mark: a file already in it is not descended into again, which
// keeps shared imports from being walked repeatedly.
void collectFiles(const pb::FileDescriptor* file, std::set<const pb::FileDescriptor*>& seen) {
  if (!seen.insert(file).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) collectFiles(file->dependency(i), seen);
}

// Collects what one message adds to the shared namespace, at every nesting depth. The _Builder
// name counts as well, so a message Foo_Builder clashes with the builder of Foo.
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
    if (file->name().starts_with("google/")) continue;
    std::vector<std::string> names;
    for (int i = 0; i < file->message_type_count(); ++i) {
      collectGlobalNames(file->message_type(i), names);
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      names.push_back(enumCheckName(file->enum_type(i)));
    }
    for (const auto& name : names) {
      // The map spans all files, so equal names clash within one file as well as between two. A
      // C++ keyword is refused even if nothing else uses it.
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
  // A single file is handled as a complete run, so the root then covers that file alone.
  return GenerateAll({file}, parameter, context, error);
}

bool RootGenerator::GenerateAll(const std::vector<const pb::FileDescriptor*>& files,
                                const std::string& parameter,
                                pb::compiler::GeneratorContext* context, std::string* error) const {
  // Also guards the front() call below, which needs at least one file.
  if (files.empty()) return true;
  Parameters parameters;
  if (!parseParameters(parameter, &parameters, error)) return false;
  const std::string folder = rootFolder(files.front());
  for (const auto* file : files) {
    if (folder.empty() || rootFolder(file) != folder) {
      *error = file->name() + ": every file of one run must lie in the same schema folder";
      return false;
    }
  }
  if (!checkGlobalNames(files, error)) return false;
  std::vector<std::unique_ptr<FileEmitter>> emitters;
  for (const auto* file : files) {
    auto emitter = FileEmitter::create(file, error);
    if (!emitter) return false;
    emitters.push_back(std::move(emitter));
  }
  for (const auto& emitter : emitters) {
    if (!emitter->generate(context, error)) return false;
  }
  // The root emitter keeps a reference to the emitters vector, not a copy, so the vector must stay
  // alive and unchanged until generate returns.
  return RootEmitter(folder, parameters.imports, parameters.registerByNumber, emitters)
      .generate(context, error);
}

}  // namespace ovgen
