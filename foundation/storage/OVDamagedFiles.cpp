#include "foundation/storage/OVDamagedFiles.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

constexpr std::string_view kDamagedSuffix = kOVDamagedCopyFile.after;
// Enough for any number a folder can hold; a longer run of digits is not one of our names.
constexpr size_t kMostCopyNumberDigits = 9;
// Other processes may take the same numbers at once; each attempt moves on to the next one.
constexpr int kNamingAttempts = 64;

const OVError& innermost(const OVError& error) {
  const OVError* inner = &error;
  while (inner->underlying) inner = inner->underlying.get();
  return *inner;
}

std::string copyName(const std::filesystem::path& file, unsigned long number) {
  std::string name = file.filename().string();
  name += kDamagedSuffix;
  if (number > 1) name += "." + std::to_string(number);
  return name;
}

// The number of the copy `name` of `base`: 1 for "<base>.damaged", n for "<base>.damaged.<n>".
std::optional<unsigned long> copyNumber(std::string_view name, const std::string& base) {
  if (name.size() < base.size() || name.substr(0, base.size()) != base) return std::nullopt;
  name.remove_prefix(base.size());
  if (name.substr(0, kDamagedSuffix.size()) != kDamagedSuffix) return std::nullopt;
  name.remove_prefix(kDamagedSuffix.size());
  if (name.empty()) return 1;
  if (name.front() != '.') return std::nullopt;
  name.remove_prefix(1);
  if (name.empty() || name.size() > kMostCopyNumberDigits || name.front() == '0') {
    return std::nullopt;
  }
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(std::string(name));
  if (number < 2) return std::nullopt;
  return number;
}

std::vector<std::pair<unsigned long, std::filesystem::path>> numberedCopiesOf(
    const std::filesystem::path& file) {
  std::vector<std::pair<unsigned long, std::filesystem::path>> copies;
  const std::filesystem::path folder =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const std::string base = file.filename().string();
  std::error_code error;
  for (std::filesystem::directory_iterator walk(folder, error), end; !error && walk != end;
       walk.increment(error)) {
    const std::filesystem::path& entry = walk->path();
    if (std::optional<unsigned long> number = copyNumber(entry.filename().string(), base)) {
      copies.emplace_back(*number, entry);
    }
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

}  // namespace

OVStoredFileFailure ovu_storedFileFailure(const OVError& readError) {
  const OVError& cause = innermost(readError);
  if (cause.domain != kOVPOSIXErrorDomain) return OVStoredFileFailure::Damaged;
  switch (cause.code) {
    case ENOENT:
      return OVStoredFileFailure::Missing;
    case EINVAL:  // not a regular file
    case ENXIO:   // a socket or a FIFO without its other end
    case ELOOP:   // a loop of symbolic links
    case EFBIG:   // more than the read bound
      return OVStoredFileFailure::Damaged;
    default:
      return OVStoredFileFailure::Unreadable;
  }
}

std::vector<std::filesystem::path> ovu_damagedCopiesOf(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> copies;
  for (auto& [number, copy] : numberedCopiesOf(file)) copies.push_back(std::move(copy));
  return copies;
}

std::optional<std::filesystem::path> ovu_setDamagedFileAside(const std::filesystem::path& file,
                                                             OVError* error) {
  const auto before = numberedCopiesOf(file);
  unsigned long number = before.empty() ? 1 : before.back().first + 1;
  std::optional<std::filesystem::path> aside;
  OVError renameError;
  for (int attempt = 0; attempt < kNamingAttempts && !aside; ++attempt, ++number) {
    const std::filesystem::path target = file.parent_path() / copyName(file, number);
    renameError = OVError();
    if (ovu_renameFileWithoutReplacing(file, target, &renameError)) {
      aside = target;
    } else if (renameError.code != EEXIST) {
      break;
    }
  }
  if (!aside) {
    if (error != nullptr) *error = renameError;
    return std::nullopt;
  }
  // Oldest first; the copy just made is the newest, so it always stays.
  const auto copies = numberedCopiesOf(file);
  for (size_t index = 0; index + kOVKeptDamagedCopies < copies.size(); ++index) {
    // A copy that cannot go (a folder) stays; it is no reason to keep the file in place.
    (void)ovu_removeFile(copies[index].second);
  }
  return aside;
}
