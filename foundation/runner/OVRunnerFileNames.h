#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVStoredFileNames.h"

// Names of the files Beaconer and the privileged runner exchange in the scripts tree.

// "command_<uuid>.plist", the name of a command file and of the runner's answer to it. Nothing
// when the command's identifier is not a plain name of letters, digits and "-" (at most 128),
// since it comes from the server and becomes part of a path.
std::optional<std::string> ovu_wrappedCommandFileName(std::string_view commandUuid);

// The command identifier in a command file's name: the name without its extension, split at
// "_", must give exactly two parts, the first "command" and the second not empty. Nothing for
// any other name.
std::optional<std::string> ovu_commandUuidFromFileName(const std::filesystem::path& file);

// "<scriptUUID>.plist", the name of a wrapped script file. Nothing unless the identifier is a
// well-formed UUID (8-4-4-4-12 hexadecimal digits, either case), since it comes from the server
// and becomes part of a path.
std::optional<std::string> ovu_wrappedScriptFileName(std::string_view scriptUuid);
