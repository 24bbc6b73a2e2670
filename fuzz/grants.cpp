// Grants: grants.json as the loader reads it, then paths asked about. A path is
// allowed only if it is a granted file or lies inside a granted folder, judged
// here by whole path components rather than by the text test the code makes.
// Input: grants.json, a line "--", then one path per line; the first two paths
// are also granted (folder, then file) through the calls the dialogs use.
// Each path also goes to the page's text and back, and each line is read as a
// page's text; grants.json as saved reads back as the same lists.

#include <algorithm>
#include <string>
#include <vector>

#include "files/grants.h"
#include "files/path_text.h"
#include "fuzz.h"

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = std::min(path.find('/', i), path.size());
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool granted(const GrantList& list, std::string_view path) {
  std::optional<std::string> key = grant_key(path);
  if (!key) return false;
  if (std::find(list.files.begin(), list.files.end(), *key) != list.files.end()) return true;
  std::vector<std::string_view> wanted = components(*key);
  for (const std::string& dir : list.dirs) {
    if (dir.empty() || dir[0] != '/') continue;
    std::vector<std::string_view> folder = components(dir);
    if (std::find(folder.begin(), folder.end(), "..") != folder.end()) continue;
    if (folder.size() <= wanted.size() && std::equal(folder.begin(), folder.end(), wanted.begin())) return true;
  }
  return false;
}

void check_paths(const Grants& grants, const std::vector<std::string_view>& paths) {
  GrantList list = grants.list();
  for (std::string_view path : paths) {
    bool allowed = grants.allows(path);
    if (allowed) FUZZ_CHECK(granted(list, path));
    Result<std::string> checked = grants.check(path);
    FUZZ_CHECK(static_cast<bool>(checked) == allowed);
    if (checked) FUZZ_CHECK(*checked == path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<std::string_view> input = fuzz::parts(fuzz::input(data, size), 2);
  std::vector<std::string_view> paths = fuzz::lines(input[1]);

  std::filesystem::path folder = fuzz::scratch_folder() / "data";
  std::filesystem::create_directories(folder);
  fuzz::write_file(folder / grants_file_name, input[0]);
  std::shared_ptr<Grants> loaded = Grants::load(folder);
  std::optional<GrantList> parsed = parse_grants(input[0]);
  GrantList list = loaded->list();
  FUZZ_CHECK(parsed ? (list.files == parsed->files && list.dirs == parsed->dirs)
                    : (list.files.empty() && list.dirs.empty()));
  check_paths(*loaded, paths);

  // Grants made by the calls hold keys only, within their limits.
  Grants given(std::nullopt, list);
  if (paths.size() > 0) {
    given.add_folder(paths[0]);
    if (grant_key(paths[0])) FUZZ_CHECK(given.list().dirs.front() == *grant_key(paths[0]));
  }
  if (paths.size() > 1) given.add_opened(paths[1]);
  GrantList after = given.list();
  FUZZ_CHECK(after.files.size() <= std::max(list.files.size(), max_file_grants));
  FUZZ_CHECK(after.dirs.size() <= std::max(list.dirs.size(), max_folder_grants));
  check_paths(given, paths);

  std::optional<GrantList> saved = parse_grants(grants_file_text(after));
  FUZZ_CHECK(saved && saved->files == after.files && saved->dirs == after.dirs);
  for (std::string_view path : paths) {
    // Every path has one text, which names it alone...
    std::string text = path_to_text(path);
    FUZZ_CHECK(is_valid_utf8(text));
    Result<std::string> back = path_from_text(text);
    FUZZ_CHECK(back && *back == path);
    // ...and every text taken names a path whose text it is.
    if (Result<std::string> named = path_from_text(path)) FUZZ_CHECK(path_to_text(*named) == path);
  }
  return 0;
}
