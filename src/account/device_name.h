#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/folders.h"

// Reads a whole file as text; none when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const char* path)>;
FileReader read_system_file();

// The name under which this computer asks for a sign-in: the display name, then the
// cleaned host name in parentheses when one is left. The host name comes from
// COMPUTERNAME, else HOSTNAME (each when set and valid UTF-8, even when empty),
// else /etc/hostname.
std::string device_name(const std::string& display_name, const EnvLookup& env, const FileReader& read_file);
