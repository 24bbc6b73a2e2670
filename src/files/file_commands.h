#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/commands.h"
#include "core/platform.h"
#include "core/result.h"
#include "core/state.h"

// ov_open_dialog, ov_save_dialog, ov_open_folder_dialog, ov_read_file,
// ov_write_file, ov_stat and ov_list_dir. Paths come and go as page text
// (path_text.h); every path passes Grants::check before the file system is
// touched; dialog results become grants.
void register_file_commands(CommandTable& table, std::shared_ptr<States> states, Dialogs& dialogs);

// Replaces the file at `path` as a whole: a temporary file beside it
// (parent/.NAME.ov-PID-NANOS.tmp) is written, flushed and renamed over it. On
// failure the temporary file is removed and the old file stays. The error is a
// command error string.
//
// A file it replaces hands on its permission bits, and its owner and group where
// the process may set them; one whose owner has no write permission is refused
// (permission_denied). A new file gets the usual 0666 less the umask. Temporary
// files of writers that are gone are removed from the folder on the way.
Status write_file_atomically(const std::string& path, std::string_view bytes);
// The same with the bytes from `fill`, which writes them to the descriptor it is
// given and says why it could not.
using FileFill = std::function<std::optional<std::string>(int fd)>;
Status write_file_atomically(const std::string& path, const FileFill& fill);
// A raw body written so, as it arrives when it is still arriving.
Status write_body(const std::string& path, RawBody& body);

// The writer's process id when `name` is one of our temporary files
// (.NAME.ov-PID-NANOS.tmp); none for any other name.
std::optional<long> temporary_writer(std::string_view name);

// A regular file opened for reading, as a source of at most the size it had
// when opened. Each pass over it (see ByteSource) holds off writers that open
// it meanwhile where the system allows, and says whether it changed. Anything else (a folder, pipe, device or socket) is refused
// without waiting on it: such a "file" may never end or never answer.
Result<std::shared_ptr<ByteSource>> open_for_reading(const std::string& path);

// {"size", "mtime"} of a regular file, following links; null otherwise.
nlohmann::ordered_json stat_entry(const std::string& path);

// [{"name", "dir"}…]: folders first, then by lower-cased name, byte-wise. Names
// are page text (path_to_text), so each one joined to the folder's text names
// its entry.
Result<nlohmann::ordered_json> list_folder(const std::string& path);
