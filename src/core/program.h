#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The running program as installed. An installed program folder says its version
// in a file `version`, beside the executable, so that an update that replaces the
// folder replaces the version with it; a build tree has no such file and uses
// the build's own.
struct ProgramInfo {
  std::string version;
};

inline constexpr const char* version_file = "version";

// The first line of `version` in the folder when it holds a plain version text,
// else the build's version.
std::string program_version(const std::optional<std::filesystem::path>& program_folder);
