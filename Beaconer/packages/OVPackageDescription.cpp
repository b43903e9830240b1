#include "Beaconer/packages/OVPackageDescription.h"

#include <algorithm>
#include <charconv>

namespace OVPackageDescription {

std::string of(const OVPackageRegistryArchive::Packages& listed, size_t count) {
  std::string text = "OVP packages information:";
  size_t described = 0;
  for (const auto& [bundleID, package] : listed) {
    if (described++ == kDescribedPackages) break;
    text += "\n" + package->description();
  }
  if (count > kDescribedPackages) {
    text += "\n(and " + std::to_string(count - kDescribedPackages) + " more packages)";
  }
  return text;
}

size_t packageCountOf(std::string_view description) {
  const size_t recordLines =
      static_cast<size_t>(std::count(description.begin(), description.end(), '\n'));
  const size_t lastLine = description.rfind('\n');
  if (lastLine == std::string_view::npos) return 0;
  constexpr std::string_view kLeftOut = "(and ";
  const std::string_view last = description.substr(lastLine + 1);
  size_t leftOut = 0;
  if (last.substr(0, kLeftOut.size()) == kLeftOut &&
      std::from_chars(last.data() + kLeftOut.size(), last.data() + last.size(), leftOut).ec ==
          std::errc()) {
    return recordLines - 1 + leftOut;
  }
  return recordLines;
}

}  // namespace OVPackageDescription
