/*
 * Unpacks a package's tar archive into a staging folder beside the program folder, swaps that
 * folder into place, and runs the new executable once to see it start. unpack_package checks each
 * entry's name, type and size before libarchive writes it, collects the links, and only after
 * writing all of them follows each link through the others. Staging::make clears areas left by
 * processes that are gone, creates one named after the folder and this process id, and the
 * destructor removes it. swap_in exchanges the folders atomically after a successful unpack, and
 * swap_back undoes that exchange.
 */
#include "updates/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  // Absolute names and any ".." component are refused. Empty and "." components are dropped, so
  // "./bin//app" gives {bin, app}, while "./" gives no components at all, meaning the folder
  // itself.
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

// The joined name is the key of the links map, so recording a link and looking it up both go
// through here.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

constexpr int max_link_hops = 40;  // as the system allows

// `target` read from the folder `at`, following the links in `links` as the
// system would; false when that leads out of the folder or takes too many hops.
bool follow(std::vector<std::string>& at, std::string_view target, const std::map<std::string, std::string>& links,
            int& hops) {
  // Walks the target one component at a time from `at`. ".." pops and fails at the folder's root,
  // and a plain name is pushed; when the path so far is a known link, it is replaced by where that
  // link leads. For example, from {lib}, "../bin/app" ends at {bin, app}. `hops` is shared across
  // the recursion, so a cycle stops after 40 links.
  if (target.empty() || target.front() == '/') return false;
  while (!target.empty()) {
    std::size_t cut = target.find('/');
    std::string_view part = target.substr(0, cut);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
      if (auto link = links.find(joined(at)); link != links.end()) {
        if (++hops > max_link_hops) return false;
        // The link's own name comes off first, because its target is read relative to the folder
        // that holds it.
        at.pop_back();
        if (!follow(at, link->second, links, hops)) return false;
      }
    }
    if (cut == std::string_view::npos) break;
    target.remove_prefix(cut + 1);
  }
  return true;
}

// Whether a link at `entry` (components) pointing to `target` stays inside the
// folder by its text alone; where it leads through other links is checked once
// every link is known.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  // With no links known, only the ".." steps are counted against depth. A link at a/b pointing to
  // ../../x fails, because the second ".." leaves the folder.
  std::vector<std::string> at(entry.begin(), entry.end() - 1);  // the link's own folder
  int hops = 0;
  return follow(at, target, {}, hops);
}

// These deleters free each archive handle on every early return.
struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  // libarchive names a format fault EILSEQ: its own words say more than that errno's.
  if (archive_errno(a) > 0 && archive_errno(a) != EILSEQ) return os_error_text(archive_errno(a));
  return text ? text : "the package could not be read";
}

Status sync_path(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return Error{os_error_text(errno)};
  // errno is saved before close, which could change it.
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (result != 0) return Error{os_error_text(error)};
  return ok_status();
}

// Syncs each regular file and folder under root, then root itself, so the new version is on disk
// before the rename publishes it. Links are skipped by their own status, and an iteration error
// stops the walk and is returned.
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

// Each link is followed through all the others, starting from its own folder. The first one that
// leaves the folder yields its message. Exceeding the hop limit is what tells a loop apart from an
// escape.
std::optional<std::string> escaping_link(const std::map<std::string, std::string>& links) {
  for (const auto& [name, target] : links) {
    auto parts = inside_components(name);
    if (!parts || parts->empty()) return "the package entry \"" + name + "\" links outside the program folder";
    std::vector<std::string> at(parts->begin(), parts->end() - 1);
    int hops = 0;
    if (!follow(at, target, links, hops)) {
      if (hops > max_link_hops) return "the package entry \"" + name + "\" is a loop of links";
      return "the package entry \"" + name + "\" links outside the program folder";
    }
  }
  return std::nullopt;
}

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
    return Error{"the package is not a readable archive"};

  // total sums only the declared sizes of regular files, while entries counts every header,
  // including one for the folder itself.
  std::uint64_t total = 0;
  std::size_t entries = 0;
  std::map<std::string, std::string> links;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      // A format fault on the very first header means the data is no tar at all, so it gets the
      // plainer message.
      if (entries == 0 && archive_errno(reader.get()) == EILSEQ) return Error{"the package is not a readable archive"};
      return Error{"the package cannot be read: " + archive_text(reader.get())};
    }
    if (++entries > limits.max_entries) return Error{"the package holds too many files"};

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = inside_components(name);
    if (!parts) return Error{"the package entry \"" + name + "\" points outside the program folder"};
    // An entry naming the folder itself, such as "./", is skipped rather than written.
    if (parts->empty()) continue;  // the folder itself
    if (archive_entry_hardlink(entry)) return Error{"the package entry \"" + name + "\" is a hard link"};

    mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target))
        return Error{"the package entry \"" + name + "\" links outside the program folder"};
      // Stored under its cleaned name, so escaping_link can later follow chains through the other
      // links.
      links[joined(*parts)] = target;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Error{"the package entry \"" + name + "\" is not a file, folder or link"};
    }
    if (type == AE_IFREG) {
      la_int64_t size = archive_entry_size(entry);
      // A negative size counts as zero. The limit is checked on the running total before the entry
      // is written, so the entry that crosses it is never unpacked.
      total += size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (total > limits.max_bytes) return Error{"the package unpacks to more than the program may take"};
    }

    fs::path target = into;
    for (const std::string& part : *parts) target /= part;
    // The entry is written at `into` joined with its cleaned components, not at its raw name.
    // Masking with 0755 drops setuid, setgid and sticky bits, and write access for group and
    // others.
    archive_entry_set_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return Error{"cannot unpack \"" + name + "\": " + archive_text(writer.get())};
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      std::uint64_t written = 0;
      // Data written is checked against the declared size, so an entry cannot write more than was
      // counted against max_bytes.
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
  // Each link alone stays inside; followed through the others it may not.
  if (auto escaping = escaping_link(links)) return Error{*escaping};
  return ok_status();
}

namespace {

// ".NAME.update-" for the program folder NAME; the areas are that plus a process id.
std::string area_prefix(const fs::path& folder) {
  // Built by appending: GCC 12 warns, wrongly, about "literal" + a temporary string here.
  std::string name = ".";
  // The name starts with a dot and ends with ".update-", so the process id appended after it can
  // be parsed back by remove_update_leftovers.
  name += folder.filename().string();
  name += ".update-";
  return name;
}

// A path with a trailing slash has no filename. Its parent_path drops only that slash, so
// "/opt/app/" becomes "/opt/app".
fs::path plain_folder(const fs::path& program_folder) {
  return program_folder.has_filename() ? program_folder : program_folder.parent_path();
}

// Signal 0 only tests for the process. EPERM means it exists under another user, so only ESRCH
// counts as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// Removes areas beside the folder whose suffix is this process's own id, or the id of a process
// that no longer exists; an area belonging to another running process is kept. Errors are not
// reported: a failed scan simply removes less.
void remove_update_leftovers(const fs::path& program_folder) {
  fs::path folder = plain_folder(program_folder);
  std::string prefix = area_prefix(folder);
  std::error_code ec;
  std::vector<fs::path> stale;
  for (auto it = fs::directory_iterator(folder.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string digits = name.substr(prefix.size());
    // Allowing at most nine digits keeps stol in range and passes over names that only resemble an
    // area.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid == ::getpid() || process_gone(pid)) stale.push_back(it->path());
  }
  for (const fs::path& area : stale) fs::remove_all(area, ec);
}

Result<Staging> Staging::make(const fs::path& program_folder) {
  fs::path folder = plain_folder(program_folder);
  fs::path parent = folder.parent_path();
  // The area is created beside the folder, so a folder with no parent of its own, such as the
  // root, is refused.
  if (folder.empty() || parent.empty() || parent == folder) return Error{"the program has no folder of its own"};
  // Removing the old folder's files needs the folder writable, as the swap needs its parent.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0)
    return Error{"cannot replace " + folder.string() + ": " + os_error_text(errno)};
  // Clearing this process's own earlier area first lets the mkdir below, under the same name,
  // succeed.
  remove_update_leftovers(folder);
  fs::path area = parent / (area_prefix(folder) + std::to_string(::getpid()));
  // Mode 0700 keeps the area private to this user, and mkdir fails rather than reuse a folder that
  // already exists.
  if (::mkdir(area.c_str(), 0700) != 0)
    return Error{"cannot write in " + parent.string() + ": " + os_error_text(errno)};
  Staging staging(folder, area);
  if (::mkdir(staging.path().c_str(), 0755) != 0)
    return Error{"cannot write in " + parent.string() + ": " + os_error_text(errno)};
  return staging;
}

// The moved-from object stops owning, so only one destructor removes the area.
Staging::Staging(Staging&& other) noexcept
    : folder_(std::move(other.folder_)), area_(std::move(other.area_)), owned_(other.owned_), swapped_(other.swapped_) {
  other.owned_ = false;
}

// Removes the whole area, whichever version it holds by then. Errors are ignored, since a
// destructor cannot report them.
Staging::~Staging() {
  if (!owned_) return;
  std::error_code ignored;
  fs::remove_all(area_, ignored);
}

// The order is: check the executable, drop the package file, run the probe, sync every file, and
// only then exchange. Any failure before the rename leaves the program folder untouched.
Status Staging::swap_in(const std::string& program_name, const std::function<Status(const fs::path&)>& probe) {
  struct stat program {};
  fs::path executable = path() / program_name;
  // lstat refuses a link standing in the program's place. The program must be a regular file with
  // the owner's execute bit set.
  if (::lstat(executable.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || !(program.st_mode & S_IXUSR))
    return Error{"the package holds no program named " + program_name};
  // The package is no longer needed, and the kept old version takes its room.
  std::error_code ignored;
  fs::remove(package_file(), ignored);
  if (probe) {
    if (Status s = probe(executable); !s) return s;
  }
  if (Status s = sync_tree(path()); !s) return Error{"cannot write the new version to disk: " + s.error()};
  // RENAME_EXCHANGE swaps both folders in one step, so the program's path never stands empty.
  if (::renameat2(AT_FDCWD, path().c_str(), AT_FDCWD, folder_.c_str(), RENAME_EXCHANGE) != 0)
    return Error{"cannot put the new version in place: " + os_error_text(errno)};
  swapped_ = true;
  // The swap is done and must last even if what follows fails.
  (void)sync_path(folder_.parent_path(), true);
  // path() now names the old version, kept until the new one has started.
  return ok_status();
}

Status Staging::swap_back() {
  // Does nothing unless swap_in exchanged the folders, and clearing swapped_ afterwards makes a
  // second call harmless.
  if (!swapped_) return ok_status();
  // The same exchange, run again, puts the old version back at the program's path.
  if (::renameat2(AT_FDCWD, path().c_str(), AT_FDCWD, folder_.c_str(), RENAME_EXCHANGE) != 0)
    return Error{"cannot put the old version back: " + os_error_text(errno)};
  swapped_ = false;
  (void)sync_path(folder_.parent_path(), true);
  return ok_status();
}

// Spawns the executable with stdin and stderr on /dev/null, stdout on a pipe, and probe_variable=1
// in its environment, replacing any inherited value. It then reads up to 64 bytes before the time
// limit. The probe passes only on exit status 0 with output that starts with "ready".
Status probe_program(const fs::path& executable, std::chrono::milliseconds limit) {
  const std::string failed = "the new version does not start: ";
  int out[2];
  // Both pipe ends are close-on-exec; the dup2 action gives the child its own copy as fd 1, which
  // stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return Error{failed + os_error_text(errno)};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(probe_variable) + "=")) env_text.emplace_back(*e);
  env_text.push_back(std::string(probe_variable) + "=1");
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = executable.string();
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return Error{failed + os_error_text(spawned)};
  }
  std::string said;
  auto until = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  // Reading stops at 64 bytes, at end of file, on a poll error, or at the deadline. The deadline
  // is fixed, so retries after EINTR get only the time that is left.
  while (said.size() < 64) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd wait{out[0], POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[64];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Only a probe that did not answer in time is killed; waitpid then reaps the child in every
  // case.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Error{failed + "it did not answer in time"};
  if (WIFSIGNALED(status)) return Error{failed + "it ended with signal " + std::to_string(WTERMSIG(status))};
  // A child that neither exited normally nor was signalled is reported with status -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !said.starts_with("ready"))
    return Error{failed + "it ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)};
  return ok_status();
}
