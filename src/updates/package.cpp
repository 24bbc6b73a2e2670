#include "updates/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "core/errors.h"

namespace fs = std::filesystem;

namespace {

// The entry's name as components inside the folder; none when it may not be unpacked.
std::optional<std::vector<std::string>> inside_components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    std::size_t at = name.find('/');
    std::string_view part = name.substr(0, at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (at == std::string_view::npos) break;
    name.remove_prefix(at + 1);
  }
  return parts;
}

// Whether a link at `entry` (components) pointing to `target` stays inside the folder.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at(entry.begin(), entry.end() - 1);  // the link's own folder
  while (!target.empty()) {
    std::size_t cut = target.find('/');
    std::string_view part = target.substr(0, cut);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (cut == std::string_view::npos) break;
    target.remove_prefix(cut + 1);
  }
  return true;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  if (archive_errno(a) > 0) return os_error_text(archive_errno(a));
  return text ? text : "the package could not be read";
}

Status sync_path(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return Error{os_error_text(errno)};
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (result != 0) return Error{os_error_text(error)};
  return ok_status();
}

Status sync_tree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(status)) {
      if (Status s = sync_path(it->path(), false); !s) return s;
    } else if (fs::is_directory(status)) {
      if (Status s = sync_path(it->path(), true); !s) return s;
    }
  }
  if (ec) return Error{ec.message()};
  return sync_path(root, true);
}

}  // namespace

Status unpack_package(std::string_view package, const fs::path& into, const UnpackLimits& limits) {
  std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
  std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
  if (!reader || !writer) return Error{"the unpacker could not start"};
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  // Our own checks come first; these are the unpacker's second line.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
    return Error{"the package cannot be read: " + archive_text(reader.get())};

  std::uint64_t total = 0;
  std::size_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Error{"the package cannot be read: " + archive_text(reader.get())};
    if (++entries > limits.max_entries) return Error{"the package holds too many files"};

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = inside_components(name);
    if (!parts) return Error{"the package entry \"" + name + "\" points outside the program folder"};
    if (parts->empty()) continue;  // the folder itself
    if (archive_entry_hardlink(entry)) return Error{"the package entry \"" + name + "\" is a hard link"};

    mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target))
        return Error{"the package entry \"" + name + "\" links outside the program folder"};
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Error{"the package entry \"" + name + "\" is not a file, folder or link"};
    }
    if (type == AE_IFREG) {
      la_int64_t size = archive_entry_size(entry);
      total += size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (total > limits.max_bytes) return Error{"the package unpacks to more than the program may take"};
    }

    fs::path target = into;
    for (const std::string& part : *parts) target /= part;
    archive_entry_set_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return Error{"cannot unpack \"" + name + "\": " + archive_text(writer.get())};
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      std::uint64_t written = 0;
      while ((r = archive_read_data_block(reader.get(), &block, &length, &offset)) == ARCHIVE_OK) {
        written += length;
        if (written > static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)))
          return Error{"the package entry \"" + name + "\" is longer than it says"};
        if (archive_write_data_block(writer.get(), block, length, offset) != ARCHIVE_OK)
          return Error{"cannot unpack \"" + name + "\": " + archive_text(writer.get())};
      }
      if (r != ARCHIVE_EOF) return Error{"the package cannot be read: " + archive_text(reader.get())};
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return Error{"cannot unpack \"" + name + "\": " + archive_text(writer.get())};
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return Error{"cannot unpack: " + archive_text(writer.get())};
  return ok_status();
}

Result<Staging> Staging::make(const fs::path& program_folder) {
  fs::path folder = program_folder;
  if (folder.has_filename() == false) folder = folder.parent_path();
  fs::path parent = folder.parent_path();
  if (folder.empty() || parent.empty() || parent == folder) return Error{"the program has no folder of its own"};
  // Removing the old folder's files needs the folder writable, as the swap needs its parent.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0)
    return Error{"cannot replace " + folder.string() + ": " + os_error_text(errno)};
  // Built by appending: GCC 12 warns, wrongly, about "literal" + a temporary string here.
  std::string name = ".";
  name += folder.filename().string();
  name += ".new-";
  name += std::to_string(::getpid());
  fs::path staging = parent / name;
  std::error_code ignored;
  fs::remove_all(staging, ignored);  // left by an update that did not finish
  if (::mkdir(staging.c_str(), 0755) != 0)
    return Error{"cannot write in " + parent.string() + ": " + os_error_text(errno)};
  return Staging(folder, staging);
}

Staging::Staging(Staging&& other) noexcept
    : folder_(std::move(other.folder_)), staging_(std::move(other.staging_)), owned_(other.owned_) {
  other.owned_ = false;
}

Staging::~Staging() {
  if (!owned_) return;
  std::error_code ignored;
  fs::remove_all(staging_, ignored);
}

Status Staging::swap_in(const std::string& program_name) {
  struct stat program {};
  fs::path executable = staging_ / program_name;
  if (::lstat(executable.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || !(program.st_mode & S_IXUSR))
    return Error{"the package holds no program named " + program_name};
  if (Status s = sync_tree(staging_); !s) return Error{"cannot write the new version to disk: " + s.error()};
  if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, folder_.c_str(), RENAME_EXCHANGE) != 0)
    return Error{"cannot put the new version in place: " + os_error_text(errno)};
  // The swap is done and must last even if what follows fails.
  (void)sync_path(folder_.parent_path(), true);
  // staging_ now names the old version.
  return ok_status();
}
