#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// The text form of an absolute path that may be granted: the path as written
// without trailing "/". None for an empty or relative path, a path with a ".."
// component, the root, a path that is not valid UTF-8 (text cannot name it
// exactly, and two such paths must never share a key), and a path holding a NUL
// byte (the system would read it only up to the NUL, so it could name another
// file than the one checked). Touches no file system.
std::optional<std::string> grant_key(std::string_view path);

// Also the layout of grants.json.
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

  GrantList list() const;

 private:
  void add(std::vector<std::string>& list, std::size_t limit, std::string_view path);
  void save() const;  // with mutex_ held

  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  GrantList list_;
};

// grants.json's text: either form, members in any order, extra members skipped.
// None for anything malformed (see grants.cpp).
std::optional<GrantList> parse_grants(std::string_view text);
