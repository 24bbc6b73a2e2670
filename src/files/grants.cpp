/*
 * Keeps the paths the person has granted and decides whether a path is covered by them. Every path
 * is first reduced by grant_key to a byte-exact key. Grants::add puts the key at the front of one
 * of two lists under the mutex, then rewrites grants.json. allows matches a key exactly against
 * the file list, and against the folder list as a prefix followed by "/". parse_grants and
 * grants_file_text convert between the lists and the file's JSON, with grant_entry and strings_of
 * escaping and restoring keys that are not UTF-8.
 */
#include "files/grants.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "files/file_commands.h"
#include "files/path_text.h"

using nlohmann::json;

std::optional<std::string> grant_key(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path_goes_up(path)) return std::nullopt;
  // The key is the path as written: its components only decide whether there
  // is one. Only "/" is a separator; "\" is a byte of the name like any other.
  std::string key(path);
  while (!key.empty() && key.back() == '/') key.pop_back();
  // Only a path made of nothing but "/" gets here, such as "/" or "//". The root is never a key.
  if (key.empty()) return std::nullopt;
  return key;
}

namespace {

// A key that is not UTF-8 is stored as its page text behind U+0000; see GrantList.
std::string grant_entry(const std::string& key) {
  // Keys from grant_key begin with "/", so the NUL test matters only for entries read back that
  // decoded to a NUL-led path. Escaping such an entry keeps it from being taken as an escaped
  // entry on the next read.
  if (is_valid_utf8(key) && !key.starts_with('\0')) return key;
  return std::string(1, '\0') + path_to_text(key);
}

// None when the value is not an array or holds anything but strings, which makes the whole file
// malformed. A NUL-led entry whose text path_from_text refuses is only dropped, so the rest of the
// list survives.
std::optional<std::vector<std::string>> strings_of(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_string()) return std::nullopt;
    const std::string& entry = element.get_ref<const std::string&>();
    if (!entry.starts_with('\0')) {
      out.push_back(entry);
    } else if (Result<std::string> key = path_from_text(std::string_view(entry).substr(1))) {
      out.push_back(std::move(*key));
    }
  }
  return out;
}

std::vector<std::string> entries_of(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) out.push_back(grant_entry(key));
  return out;
}

// One bad list refuses the whole file, so half of a file is never granted.
std::optional<GrantList> grant_list_of(const json& files, const json& dirs) {
  auto file_list = strings_of(files);
  auto dir_list = strings_of(dirs);
  if (!file_list || !dir_list) return std::nullopt;
  return GrantList{std::move(*file_list), std::move(*dir_list)};
}

// Only A to Z are folded, so every other byte must match exactly. A difference in length makes
// std::equal return false.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_sheet_set(std::string_view path) {
  std::optional<std::string_view> name = path_file_name(path);
  if (!name) return false;
  // rfind takes the last ".", so "a.ovsheets.bak" has the extension "bak". "..ovsheets" has
  // "ovsheets", with its dot at 1, not 0.
  std::size_t dot = name->rfind('.');
  // A name that begins with its only "." has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name->substr(dot + 1);
  return extension.size() == 8 && is_valid_utf8(extension) && equals_ignoring_ascii_case(extension, "ovsheets");
}

}  // namespace

std::optional<GrantList> parse_grants(std::string_view text) {
  // A member named twice is refused: which of the two counts would decide what
  // is granted.
  std::optional<json> read = read_json(text, DuplicateMembers::refuse);
  if (!read) return std::nullopt;
  const json& value = *read;
  if (value.is_object()) {
    auto files = value.find("files");
    auto dirs = value.find("dirs");
    // Both members are required. Any other member is ignored.
    if (files == value.end() || dirs == value.end()) return std::nullopt;
    return grant_list_of(*files, *dirs);
  }
  // The two-element array form, files first, then dirs, as in [["/a"],["/d"]].
  if (value.is_array() && value.size() == 2) return grant_list_of(value[0], value[1]);
  return std::nullopt;
}

std::shared_ptr<Grants> Grants::load(std::optional<std::filesystem::path> data_folder) {
  // No folder gives a Grants with no file, whose save does nothing.
  if (!data_folder) return std::make_shared<Grants>(std::nullopt);
  std::filesystem::path file = *data_folder / grants_file_name;
  GrantList list;
  std::ifstream in(file, std::ios::binary);
  // A missing or unreadable file, a read error or malformed text all leave list empty. The file is
  // left as it is until the next add replaces it.
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) {
      if (auto parsed = parse_grants(text.str())) list = std::move(*parsed);
    }
  }
  // The file path is kept even when loading failed, so the first add writes a fresh file there.
  return std::make_shared<Grants>(std::move(file), std::move(list));
}

Grants::Grants(std::optional<std::filesystem::path> file, GrantList list)
    : file_(std::move(file)), list_(std::move(list)) {}

void Grants::add(std::vector<std::string>& list, std::size_t limit, std::string_view path) {
  // The key is made before the lock is taken. A path with no key changes nothing and writes
  // nothing.
  std::optional<std::string> key = grant_key(path);
  if (!key) return;
  std::lock_guard lock(mutex_);
  // Erasing and then inserting at the front moves a repeated key forward without a duplicate.
  // Adding "/a/" after "/a", "/b", "/c" gives "/a", "/c", "/b".
  std::erase(list, *key);
  list.insert(list.begin(), std::move(*key));
  // Trimming drops the tail, which holds the least recently granted keys. With limit 1000, the
  // 1001st distinct key pushes out the first.
  if (list.size() > limit) list.resize(limit);
  // Saved inside the lock, so each write carries a complete list and writes from two threads
  // cannot interleave.
  save();
}

void Grants::add_file(std::string_view path) { add(list_.files, max_file_grants, path); }

void Grants::add_folder(std::string_view path) { add(list_.dirs, max_folder_grants, path); }

void Grants::add_opened(std::string_view path) {
  // The file and the folder are added separately, each under its own lock and with its own save.
  add_file(path);
  if (!is_sheet_set(path)) return;
  // For "/a.ovsheets" the parent is the root, which has no key, so add_folder adds nothing.
  if (std::optional<std::string_view> parent = path_parent(path)) add_folder(*parent);
}

bool Grants::allows(std::string_view path) const {
  std::optional<std::string> key = grant_key(path);
  if (!key) return false;
  std::lock_guard lock(mutex_);
  // Exact key match against the file list. Entries read from a hand-edited file are not
  // normalised, so one ending in "/" matches no key.
  if (std::find(list_.files.begin(), list_.files.end(), *key) != list_.files.end()) return true;
  return std::any_of(list_.dirs.begin(), list_.dirs.end(), [&](const std::string& dir) {
    // An empty entry (only a hand-edited file has one) would cover every path.
    if (dir.empty()) return false;
    // The index is in range because starts_with together with key != dir makes key longer than
    // dir. Requiring a "/" next keeps "/home/user/plansa" outside "/home/user/plans".
    return *key == dir || (key->starts_with(dir) && (*key)[dir.size()] == '/');
  });
}

Result<std::string> Grants::check(std::string_view path) const {
  // The caller's path is returned, not its key, so "/home/user/plans/" keeps its slash.
  if (allows(path)) return std::string(path);
  return Error{not_allowed_text};
}

Result<std::string> Grants::check_text(std::string_view text) const {
  Result<std::string> path = path_from_text(text);
  // A conversion error is passed on as it is, so the caller can tell it apart from not_allowed.
  if (!path) return path;
  return check(*path);
}

GrantList Grants::list() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so callers never see a list in the middle of a change.
  return list_;
}

void Grants::save() const {
  if (!file_) return;
  std::error_code ignored;
  // Errors here and from the write below are ignored, and the lists in memory stay in force even
  // when nothing can be saved.
  std::filesystem::create_directories(file_->parent_path(), ignored);
  // Replaced whole, never truncated in place: a crash mid-write must not lose
  // what the person gave the app.
  (void)write_file_atomically(file_->string(), grants_file_text(list_));
}

std::string grants_file_text(const GrantList& list) {
  // ordered_json keeps "files" before "dirs", and entries_of turns each key into a UTF-8 string.
  nlohmann::ordered_json document{{"files", entries_of(list.files)}, {"dirs", entries_of(list.dirs)}};
  // An indent of -1 gives compact output. ensure_ascii false writes UTF-8 bytes unescaped, and
  // replace substitutes an invalid sequence instead of throwing.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
