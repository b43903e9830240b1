#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Beaconer/packages/OVPackageRegistryArchive.h"

// The registry's description for the launch's log: "OVP packages information:" followed by
// one line per record in bundle identifier order, at most kDescribedPackages of them, then a
// line saying how many more there are. A registry that only grows must not make the log grow
// with it.
namespace OVPackageDescription {

inline constexpr size_t kDescribedPackages = 100;

// `listed` holds at least the first records, in order, of the `count` the registry has.
std::string of(const OVPackageRegistryArchive::Packages& listed, size_t count);
// How many records a description stands for, those it leaves out included.
size_t packageCountOf(std::string_view description);

}  // namespace OVPackageDescription
