#include "foundation/base/OVPathJoin.h"

#include <string>
#include <utility>

std::filesystem::path ovu_joinPath(std::string_view folder,
                                   std::initializer_list<std::string_view> parts) {
  size_t length = folder.size();
  for (std::string_view part : parts) length += part.size() + 1;
  std::string joined;
  joined.reserve(length);
  joined = folder;
  for (std::string_view part : parts) {
    // As `/` does: an absolute part replaces what came before it, and a separator goes between
    // a folder that ends in a name and what follows.
    if (!part.empty() && part.front() == '/') {
      joined.assign(part);
      continue;
    }
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += part;
  }
  return std::filesystem::path(std::move(joined));
}
