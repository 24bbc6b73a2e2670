#pragma once

// Helpers for the update tests: a throwaway folder, packages made with
// libarchive, and keys and signatures made by the real minisign tool.

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace updates_test {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "orvane-updates-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One tar entry as an attacker or a build would write it.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string body;          // a file's bytes
  std::string link;          // a symbolic or hard link's target
  mode_t perm = 0644;
};

inline Entry file(std::string name, std::string body, mode_t perm = 0644) {
  return Entry{std::move(name), AE_IFREG, std::move(body), {}, perm};
}

// A gzip-compressed tar of `entries`, in order.
inline std::string make_package(const std::vector<Entry>& entries) {
  std::vector<char> out(std::size_t{1} << 22);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
    }
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    if (e.type == AE_IFREG && e.link.empty()) archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

// A minisign key pair in `folder` (no password), made by the real tool.
struct Signer {
  fs::path folder;
  std::string name;

  fs::path pub() const { return folder / (name + ".pub"); }
  fs::path key() const { return folder / (name + ".key"); }
  bool make() const {
    std::string command = "minisign -G -W -f -p '" + pub().string() + "' -s '" + key().string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  // The key's base64 line, as the build's shell.json carries it.
  std::string public_line() const {
    std::istringstream in(read_file(pub()));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
  }
  // The text of the signature file for `bytes`; `legacy` signs the bytes
  // themselves rather than their hash; `comment` replaces minisign's trusted
  // comment (no quotes in it).
  std::string sign(const std::string& bytes, bool legacy = false, const std::string& comment = {}) const {
    fs::path data = folder / "data.bin";
    write_file(data, bytes);
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key().string() + "' -m '" +
                          data.string() + "' -x '" + data.string() + ".minisig'" +
                          (comment.empty() ? "" : " -t '" + comment + "'") + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    return read_file(data.string() + ".minisig");
  }
};

}  // namespace updates_test
