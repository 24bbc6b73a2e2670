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

// The first line of `version` in the folder (at most 256 bytes, without its line
// end); none when there is no such file.
std::optional<std::string> version_file_line(const std::filesystem::path& program_folder);

// The first line of `version` in the folder when it holds a plain version text,
// else the build's version.
std::string program_version(const std::optional<std::filesystem::path>& program_folder);

// The executable's path as installed, from what /proc/self/exe says: a program
// started just before an update replaced its folder now runs from the kept old
// folder (".NAME.update-PID/program/") or a removed one (" (deleted)"), but its
// folder, resources and restart are the installed ones.
std::filesystem::path installed_path(std::string running);
