#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// The key of an absolute path that may be granted: the path's bytes as written
// without trailing "/", compared byte for byte, so two names that differ in any
// byte (one that is not UTF-8 included) never share a grant. None for an empty
// or relative path, a path with a ".." component, the root, and a path holding a
// NUL byte (the system would read it only up to the NUL, so it could name
// another file than the one checked). Touches no file system.
std::optional<std::string> grant_key(std::string_view path);

// Also the layout of grants.json. A key that is UTF-8 is stored as itself; one
// that is not (or that begins with NUL) is stored as U+0000 followed by its page
// text (path_to_text). Older versions read such an entry as a path holding NUL,
// which they never grant: they keep it, write it back, and match nothing with it.
struct GrantList {
  std::vector<std::string> files;  // most recently granted first
  std::vector<std::string> dirs;
};

inline constexpr std::size_t max_file_grants = 1000;
inline constexpr std::size_t max_folder_grants = 100;
inline constexpr const char* grants_file_name = "grants.json";
inline constexpr const char* not_allowed_text =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

// What the person gave the page: files opened or saved, folders chosen. The lists
// only grow, bounded by their limits, and are written to grants.json after every
// change, while the lock is held, so writes never interleave.
class Grants {
 public:
  // grants.json in the data folder; without a folder, grants live in memory only.
  // A missing, unreadable or malformed file gives empty lists, silently.
  static std::shared_ptr<Grants> load(std::optional<std::filesystem::path> data_folder);

  explicit Grants(std::optional<std::filesystem::path> file, GrantList list = {});

  void add_file(std::string_view path);
  void add_folder(std::string_view path);
  // A file the person opened; a sheet set (".ovsheets") also grants its folder,
  // where the set's sheets lie.
  void add_opened(std::string_view path);

  bool allows(std::string_view path) const;
  // The path unchanged, or the not_allowed error.
  Result<std::string> check(std::string_view path) const;
  // A page's text for a path (path_from_text): the path it names when that is
  // granted, else the error of the conversion or not_allowed.
  Result<std::string> check_text(std::string_view text) const;

  GrantList list() const;

 private:
  void add(std::vector<std::string>& list, std::size_t limit, std::string_view path);
  void save() const;  // with mutex_ held

  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  GrantList list_;
};

// grants.json's text: either form, members in any order, extra members skipped.
// None for anything malformed (see grants.cpp). An entry led by U+0000 whose
// text names no path is left out.
std::optional<GrantList> parse_grants(std::string_view text);

// grants.json's text for `list`: compact, "files" then "dirs".
std::string grants_file_text(const GrantList& list);
