#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Facts about the machine, read from the files the kernel and the distribution provide below
// `root` ("/" on a running system, a fixture folder in tests). Each fact is read on its own, so
// one unreadable file never hides the others, and every text comes back without control
// characters and surrounding blanks, ready to travel in an HTTP header.

// Looks up a variable of the process environment; nothing when it is unset.
using OVEnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ovu_processEnvironment(const char* name);

// The machine's model name from DMI (product name, else board name); nothing when neither is
// readable or holds only a firmware placeholder such as "To Be Filled By O.E.M.".
std::optional<std::string> ovu_hardwareModel(const std::filesystem::path& root);

// Major, minor and patch of the distribution's VERSION_ID in os-release (/etc/os-release, else
// /usr/lib/os-release); missing parts are 0, and all are 0 when the version is unknown.
std::array<long, 3> ovu_operatingSystemVersion(const std::filesystem::path& root);

// The hardware address of the first wireless network interface, in interface index order;
// nothing when the machine has none.
std::optional<std::string> ovu_wirelessHardwareAddress(const std::filesystem::path& root);

// The DMI serial number when it is readable and real; otherwise a stable value derived from
// the machine id (16 upper-case hexadecimal digits), which stays the same for the life of the
// installation without revealing the id itself; nothing when neither exists.
std::optional<std::string> ovu_platformSerialNumber(const std::filesystem::path& root);

// The language code of the user's locale: LC_ALL, LC_MESSAGES or LANG, else the system locale
// (/etc/locale.conf, /etc/default/locale), reduced to its language ("de" for "de_CH.UTF-8").
// The C and POSIX locales and anything unreadable give "en".
std::string ovu_languageCode(const std::filesystem::path& root,
                             const OVEnvironmentLookup& environment);

// `text` without control characters and without leading and trailing blanks.
std::string ovu_printableFact(std::string_view text);
