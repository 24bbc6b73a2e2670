#include "files/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>

#include <glib.h>

#include "core/args.h"
#include "core/byte_streams.h"
#include "core/errors.h"
#include "files/grants.h"
#include "files/path_text.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The options record of the three dialogs; every member may be missing.
struct DialogOpts {
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

std::string type_error(const std::string& where, const json& value, const char* expected) {
  return where + ": invalid type: " + json_type_phrase(value) + ", expected " + expected;
}

// "name" and "extensions" are both required. Extensions lose their leading dots;
// empty ones are dropped, and a filter with none left is skipped.
Result<std::optional<FileFilter>> filter_of(const json& value, const std::string& where) {
  if (!value.is_object()) return Error{type_error(where, value, "an object")};
  auto name = value.find("name");
  if (name == value.end()) return Error{where + ": missing required key name"};
  if (!name->is_string()) return Error{type_error(where + ".name", *name, "a string")};
  auto extensions = value.find("extensions");
  if (extensions == value.end()) return Error{where + ": missing required key extensions"};
  if (!extensions->is_array()) return Error{type_error(where + ".extensions", *extensions, "an array")};

  FileFilter filter{name->get<std::string>(), {}};
  for (std::size_t i = 0; i < extensions->size(); ++i) {
    const json& extension = (*extensions)[i];
    if (!extension.is_string())
      return Error{type_error(where + ".extensions[" + std::to_string(i) + "]", extension, "a string")};
    const std::string& text = extension.get_ref<const std::string&>();
    std::size_t start = std::min(text.find_first_not_of('.'), text.size());
    if (start < text.size()) filter.patterns.push_back("*." + text.substr(start));
  }
  if (filter.patterns.empty()) return std::optional<FileFilter>();
  return std::optional<FileFilter>(std::move(filter));
}

Result<std::optional<std::string>> optional_text(const json& opts, const char* name) {
  auto value = opts.find(name);
  if (value == opts.end() || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return Error{type_error(name, *value, "a string")};
  return std::optional<std::string>(value->get<std::string>());
}

Result<DialogOpts> dialog_opts(const CommandRequest& request) {
  Args args(request);
  Result<json> opts = args.object("opts");
  if (!opts) return Error{opts.error()};
  DialogOpts out;

  if (auto multiple = opts->find("multiple"); multiple != opts->end() && !multiple->is_null()) {
    if (!multiple->is_boolean()) return args.invalid("opts", type_error("multiple", *multiple, "a boolean"));
    out.multiple = multiple->get<bool>();
  }
  if (auto filters = opts->find("filters"); filters != opts->end() && !filters->is_null()) {
    if (!filters->is_array()) return args.invalid("opts", type_error("filters", *filters, "an array"));
    for (std::size_t i = 0; i < filters->size(); ++i) {
      auto filter = filter_of((*filters)[i], "filters[" + std::to_string(i) + "]");
      if (!filter) return args.invalid("opts", filter.error());
      if (*filter) out.filters.push_back(std::move(**filter));
    }
  }
  auto title = optional_text(*opts, "title");
  if (!title) return args.invalid("opts", title.error());
  out.title = std::move(*title);
  auto default_path = optional_text(*opts, "defaultPath");
  if (!default_path) return args.invalid("opts", default_path.error());
  out.default_path = std::move(*default_path);
  return out;
}

FileDialogRequest dialog_request(FileDialogRequest::Kind kind, const std::string& label, DialogOpts& opts,
                                 const char* default_title) {
  FileDialogRequest request;
  request.kind = kind;
  request.window = label;
  request.title = opts.title ? *opts.title : default_title;
  if (kind != FileDialogRequest::Kind::folder) request.filters = std::move(opts.filters);
  return request;
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Writes all of `bytes`, retrying interrupted writes. An error string on failure.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error_text(errno);
    }
    if (n == 0) return std::string("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// The longest name a folder takes, as the file system says (255 where it does not).
std::size_t longest_name(std::string_view parent) {
  long most = ::pathconf(parent.empty() ? "." : std::string(parent).c_str(), _PC_NAME_MAX);
  return most > 0 ? static_cast<std::size_t>(most) : 255;
}

// The first bytes of `text`, at most `budget` of them, cut at a character's start.
std::string_view utf8_prefix(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return text;
  std::size_t cut = budget;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string temporary_path(std::string_view parent, std::string_view name) {
  timespec now{};
  long nanos = 0;
  if (clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0) nanos = now.tv_nsec;
  // Appends only: GCC 12 warns falsely about "x" + std::string at -O2.
  std::string tail = ".ov-";
  tail += std::to_string(::getpid());
  tail += '-';
  tail += std::to_string(nanos);
  tail += ".tmp";
  // The temporary name must fit wherever the target's does: a long name is
  // shortened, its beginning kept so the file is still recognisable.
  std::string shown = utf8_lossy(name);
  std::size_t most = longest_name(parent);
  std::size_t budget = most > tail.size() + 2 ? most - tail.size() - 1 : 1;
  std::string file(1, '.');
  std::string_view kept = utf8_prefix(shown, budget);
  file += kept.empty() ? std::string_view(shown).substr(0, 1) : kept;
  file += tail;
  if (parent.empty()) return file;
  std::string out(parent);
  if (out.back() != '/') out.push_back('/');
  return out + file;
}

// Whether a process with this id runs (a zombie counts: its id is still taken).
bool process_runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// A writer killed between creating its temporary file and renaming it leaves
// the file behind: each write tidies its folder of those whose writer is gone.
// Only regular files named exactly as ours are ever removed.
void remove_stale_temporaries(std::string_view folder) {
  DIR* dir = ::opendir(folder.empty() ? "." : std::string(folder).c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::optional<long> writer = temporary_writer(entry->d_name);
    if (!writer || process_runs(*writer)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// The replacement takes over the owner and group of the file it replaces where
// the process may set them, and its permission bits. A group it cannot keep
// gets no more than everyone else has: that group may hold other people.
void take_over(int fd, const struct stat& target) {
  mode_t mode = target.st_mode & 0777;
  if (::fchown(fd, target.st_uid, target.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), target.st_gid) != 0)
    mode &= ~S_IRWXG | ((mode & S_IRWXO) << 3);
  // A failure leaves the bits the file was created with, which were no wider.
  (void)::fchmod(fd, mode);
}

// The "x-ov-path" header: printable ASCII (or tab), percent-decoded to UTF-8.
// Whatever the body: a call with the path but without raw bytes is told so.
std::optional<std::string> header_path(const CommandRequest& request) {
  const auto& headers = request.request_headers();
  auto header = headers.find("x-ov-path");
  if (header == headers.end()) return std::nullopt;
  for (char c : header->second) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  std::optional<std::string> decoded = percent_decode(header->second);
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

std::string lower_case(const std::string& text) {
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lower ? lower : "";
  g_free(lower);
  return out;
}

}  // namespace

Status write_file_atomically(const std::string& path, std::string_view bytes) {
  return write_file_atomically(path, [bytes](int fd) { return write_all(fd, bytes); });
}

Status write_file_atomically(const std::string& path, const FileFill& fill) {
  if (has_nul(path)) return Error{io_error_text(EINVAL)};
  std::optional<std::string_view> parent = path_parent(path);
  if (!parent) return Error{"no folder"};
  std::optional<std::string_view> name = path_file_name(path);
  if (!name) return Error{"no file name"};

  // The file the person sees at the path, through a link too.
  struct stat target {};
  const bool replacing = ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
  // A file its owner may not write is refused, as an editor would, rather than
  // replaced behind the owner's back.
  if (replacing && !(target.st_mode & S_IWUSR)) return Error{io_error_text(EACCES)};

  const std::string temporary = temporary_path(*parent, *name);
  // Never wider than the file it replaces, not even for a moment.
  const mode_t create_mode = replacing ? (target.st_mode & 0777) : 0666;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  if (fd < 0) return Error{io_error_text(errno)};
  if (replacing) take_over(fd, target);

  std::optional<std::string> failure = fill(fd);
  while (!failure && ::fsync(fd) != 0) {
    if (errno != EINTR) failure = io_error_text(errno);
  }
  // Linux releases the descriptor even when close is interrupted: never retry it.
  if (::close(fd) != 0 && !failure && errno != EINTR) failure = io_error_text(errno);
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) failure = io_error_text(errno);
  if (failure) ::unlink(temporary.c_str());
  // Last: removing a dead writer's file may wait for its unfinished disk writes.
  remove_stale_temporaries(*parent);
  if (failure) return Error{std::move(*failure)};
  return ok_status();
}

Status write_body(const std::string& path, RawBody& body) {
  if (!body.stream) return write_file_atomically(path, body.bytes);
  // A body still arriving goes to the disk as it comes, never whole in memory.
  return write_file_atomically(path, [&body](int fd) {
    return copy_body(*body.stream, [fd](const char* data, std::size_t size) { return write_all(fd, {data, size}); });
  });
}

std::optional<long> temporary_writer(std::string_view name) {
  // .NAME.ov-PID-NANOS.tmp, NAME not empty, both numbers decimal without
  // leading zeros, NANOS below one second.
  constexpr std::string_view suffix = ".tmp";
  if (name.size() < 2 || name[0] != '.' || !name.ends_with(suffix)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - suffix.size());  // NAME.ov-PID-NANOS
  std::size_t marker = rest.rfind(".ov-");
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  std::string_view numbers = rest.substr(marker + 4);  // PID-NANOS
  std::size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto decimal = [](std::string_view digits, long limit) -> std::optional<long> {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits[0] == '0'))
      return std::nullopt;
    long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value > limit) return std::nullopt;
    return value;
  };
  std::optional<long> pid = decimal(numbers.substr(0, dash), INT_MAX);
  if (!pid || *pid == 0 || !decimal(numbers.substr(dash + 1), 999999999)) return std::nullopt;
  return pid;
}

namespace {

// A file that reports no length (those under /proc and /sys) has its content
// made when it is read: it is read to its end at once, up to this much.
constexpr std::size_t unsized_file_limit = std::size_t{16} << 20;

Result<std::string> read_to_end(int fd) {
  std::string bytes;
  if (::lseek(fd, 0, SEEK_SET) != 0) return Error{io_error_text(errno)};
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{io_error_text(errno)};
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > unsized_file_limit)
      return Error{"this file gives no length and is longer than 16 MiB, so it cannot be read"};
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

class OpenFile : public ByteSource {
 public:
  OpenFile(int fd, const struct stat& info) : fd_(fd), size_(static_cast<std::uint64_t>(info.st_size)), seen_(info) {}
  ~OpenFile() override {
    release_lease();
    ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  std::uint64_t size() const override { return size_; }

  Result<std::string> read(std::uint64_t offset, std::size_t count) override {
    if (offset >= size_) return std::string();
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset)), '\0');
    Result<std::size_t> used = read_into(offset, bytes.data(), bytes.size());
    if (!used) return Error{used.error()};
    bytes.resize(*used);
    return bytes;
  }

  Result<std::size_t> read_into(std::uint64_t offset, char* into, std::size_t count) override {
    if (offset >= size_) return std::size_t{0};
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    if (held_) {
      std::memcpy(into, held_->data() + offset, count);
      return count;
    }
    std::size_t used = 0;
    while (used < count) {
      ssize_t n = ::pread(fd_, into + used, count - used, static_cast<off_t>(offset + used));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error{io_error_text(errno)};
      }
      if (n == 0) break;  // the file shrank: what was there
      used += static_cast<std::size_t>(n);
    }
    return used;
  }

  // A pass reads the file as it is now, whatever its size was when opened. A
  // read lease makes a writer that opens the file wait until the pass is over;
  // one that has it open already is waited out for a moment. Where no lease can
  // be had (another owner's file, a file system without them), a change of the
  // file's size or times during the pass shows instead.
  Result<std::uint64_t> begin_pass() override {
    take_lease();
    if (::fstat(fd_, &seen_) != 0) return Error{io_error_text(errno)};
    held_.reset();
    if (seen_.st_size == 0) {
      // No length: its content is made as it is read (or it is empty).
      Result<std::string> bytes = read_to_end(fd_);
      if (!bytes) return Error{bytes.error()};
      held_ = std::move(*bytes);
      size_ = held_->size();
      return size_;
    }
    size_ = static_cast<std::uint64_t>(seen_.st_size);
    return size_;
  }

  bool end_pass() override {
    struct stat now {};
    bool same = ::fstat(fd_, &now) == 0 && now.st_size == seen_.st_size && now.st_ino == seen_.st_ino &&
                now.st_mtim.tv_sec == seen_.st_mtim.tv_sec && now.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec &&
                now.st_ctim.tv_sec == seen_.st_ctim.tv_sec && now.st_ctim.tv_nsec == seen_.st_ctim.tv_nsec;
    release_lease();
    return same;
  }

 private:
  void take_lease() {
    if (leased_ || !lease_signal_is_harmless()) return;
    // The break notice goes to a signal nobody handles, which the system then
    // drops: the default SIGIO would end the program.
    if (::fcntl(fd_, F_SETSIG, SIGURG) != 0) return;
    for (int tries = 0; tries < 50; ++tries) {
      if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) {
        leased_ = true;
        return;
      }
      if (errno != EAGAIN) return;  // not this file's owner, or no leases here
      // Someone is writing it right now.
      struct timespec pause {0, 5 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }

  void release_lease() {
    if (leased_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    leased_ = false;
  }

  static bool lease_signal_is_harmless() {
    struct sigaction current {};
    return ::sigaction(SIGURG, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN);
  }

  int fd_;
  std::uint64_t size_;
  struct stat seen_;
  bool leased_ = false;
  std::optional<std::string> held_;  // the content of a file with no length
};

std::string not_regular_text(mode_t mode) {
  const char* what = S_ISFIFO(mode) ? "a named pipe" : S_ISSOCK(mode) ? "a socket" : "a device";
  return std::string("only regular files can be read, and this is ") + what;
}

}  // namespace

Result<std::shared_ptr<ByteSource>> open_for_reading(const std::string& path) {
  if (has_nul(path)) return Error{io_error_text(EINVAL)};
  // Non-blocking, so that opening a pipe does not wait for a writer; no
  // controlling terminal from a terminal device.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    struct stat info {};
    // A socket cannot be opened at all.
    if (error == ENXIO && ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
      return Error{not_regular_text(info.st_mode)};
    return Error{io_error_text(error)};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    return Error{io_error_text(error)};
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode)) return Error{io_error_text(EISDIR)};
    return Error{not_regular_text(info.st_mode)};
  }
  auto file = std::make_shared<OpenFile>(fd, info);
  if (info.st_size == 0) {
    // Read now, so that a file too long to hold is refused at once.
    Result<std::uint64_t> size = file->begin_pass();
    file->end_pass();
    if (!size) return Error{size.error()};
  }
  return std::shared_ptr<ByteSource>(std::move(file));
}

ordered_json stat_entry(const std::string& path) {
  struct stat info {};
  if (has_nul(path) || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  ordered_json mtime = nullptr;
  if (info.st_mtim.tv_sec >= 0)
    mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
  return ordered_json{{"size", static_cast<std::uint64_t>(info.st_size)}, {"mtime", mtime}};
}

Result<ordered_json> list_folder(const std::string& path) {
  if (has_nul(path)) return Error{io_error_text(EINVAL)};
  DIR* folder = ::opendir(path.c_str());
  if (!folder) return Error{io_error_text(errno)};

  struct Entry {
    std::string name;
    std::string key;
    bool dir;
  };
  std::vector<Entry> entries;
  while (const dirent* entry = ::readdir(folder)) {
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    bool dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // Not following links: a link to a folder is not a folder here.
      struct stat info {};
      dir = ::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    std::string name = path_to_text(raw);
    std::string key = lower_case(name);
    entries.push_back({std::move(name), std::move(key), dir});
  }
  ::closedir(folder);

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;  // char_traits<char> compares as unsigned bytes
  });
  ordered_json out = ordered_json::array();
  for (Entry& entry : entries) out.push_back(ordered_json{{"name", std::move(entry.name)}, {"dir", entry.dir}});
  return out;
}

void register_file_commands(CommandTable& table, std::shared_ptr<States> states, Dialogs& dialogs) {
  auto grants_of = [states]() { return states->get<Grants>(); };

  table.add("ov_open_dialog", Runs::task, [grants_of, &dialogs](const CommandRequest& request) -> Result<Job> {
    auto grants = grants_of();
    if (!grants) return Error{"state not managed"};
    auto opts = dialog_opts(request);
    if (!opts) return Error{opts.error()};
    FileDialogRequest ask = dialog_request(FileDialogRequest::Kind::open, request.label, *opts, "Open File");
    ask.multiple = opts->multiple;
    return Job([grants, &dialogs, ask = std::move(ask)] {
      auto picked = dialogs.ask(ask);
      if (!picked || picked->empty()) return CommandAnswer::of(nullptr);
      if (!ask.multiple) picked->resize(1);
      ordered_json paths = ordered_json::array();
      for (const std::string& path : *picked) {
        grants->add_opened(path);
        paths.push_back(path_to_text(path));
      }
      return CommandAnswer::of(std::move(paths));
    });
  });

  table.add("ov_save_dialog", Runs::task, [grants_of, &dialogs](const CommandRequest& request) -> Result<Job> {
    auto grants = grants_of();
    if (!grants) return Error{"state not managed"};
    auto opts = dialog_opts(request);
    if (!opts) return Error{opts.error()};
    FileDialogRequest ask = dialog_request(FileDialogRequest::Kind::save, request.label, *opts, "Save File");
    return Job([grants, &dialogs, ask = std::move(ask), default_path = opts->default_path]() mutable {
      if (default_path && !default_path->empty()) {
        Result<std::string> wanted = path_from_text(*default_path);
        if (!wanted) return CommandAnswer::fail(wanted.error());
        // Only a granted path lends its folder, so the page cannot steer the
        // dialog to a folder of its own choosing.
        if (wanted->front() == '/' && grants->allows(*wanted)) {
          if (auto parent = path_parent(*wanted); parent && !parent->empty()) ask.start_folder = std::string(*parent);
        }
        // The name field shows text: bytes that are not show as U+FFFD there.
        if (auto name = path_file_name(*wanted)) ask.suggested_name = utf8_lossy(*name);
      }
      auto picked = dialogs.ask(ask);
      if (!picked || picked->empty()) return CommandAnswer::of(nullptr);
      grants->add_file(picked->front());
      return CommandAnswer::of(path_to_text(picked->front()));
    });
  });

  table.add("ov_open_folder_dialog", Runs::task, [grants_of, &dialogs](const CommandRequest& request) -> Result<Job> {
    auto grants = grants_of();
    if (!grants) return Error{"state not managed"};
    auto opts = dialog_opts(request);
    if (!opts) return Error{opts.error()};
    FileDialogRequest ask = dialog_request(FileDialogRequest::Kind::folder, request.label, *opts, "Select Folder");
    return Job([grants, &dialogs, ask = std::move(ask)] {
      auto picked = dialogs.ask(ask);
      if (!picked || picked->empty()) return CommandAnswer::of(nullptr);
      grants->add_folder(picked->front());
      return CommandAnswer::of(path_to_text(picked->front()));
    });
  });

  // The commands that take a "path": refused unless granted, before the disk is touched.
  auto granted_path = [grants_of](std::function<CommandAnswer(const std::string&)> run) {
    return [grants_of, run = std::move(run)](const CommandRequest& request) -> Result<Job> {
      auto grants = grants_of();
      if (!grants) return Error{"state not managed"};
      auto text = Args(request).string("path");
      if (!text) return Error{text.error()};
      return Job([grants, run, text = std::move(*text)] {
        Result<std::string> path = grants->check_text(text);
        if (!path) return CommandAnswer::fail(path.error());
        return run(*path);
      });
    };
  };

  table.add("ov_read_file", Runs::task, granted_path([](const std::string& path) {
              auto file = open_for_reading(path);
              if (!file) return CommandAnswer::fail(file.error());
              return CommandAnswer::stream(std::move(*file));
            }),
            /*raw_answer=*/true);

  table.add("ov_write_file", Runs::task, [grants_of](CommandRequest& request) -> Result<Job> {
    auto grants = grants_of();
    if (!grants) return Error{"state not managed"};
    // The checks come in this order: header, body, grant; all before any disk work.
    std::optional<std::string> path = header_path(request);
    bool raw = request.raw.has_value();
    auto body = std::make_shared<RawBody>(raw ? std::move(*request.raw) : RawBody{});
    return Job([grants, path = std::move(path), raw, body] {
      if (!path) return CommandAnswer::fail("missing path");
      if (!raw) return CommandAnswer::fail("expected raw bytes");
      Result<std::string> allowed = grants->check_text(*path);
      if (!allowed) return CommandAnswer::fail(allowed.error());
      Status written = write_body(*allowed, *body);
      if (!written) return CommandAnswer::fail(written.error());
      return CommandAnswer::of(nullptr);
    });
  });

  table.add("ov_stat", Runs::main,
            granted_path([](const std::string& path) { return CommandAnswer::of(stat_entry(path)); }));

  table.add("ov_list_dir", Runs::main, granted_path([](const std::string& path) {
              auto entries = list_folder(path);
              if (!entries) return CommandAnswer::fail(entries.error());
              return CommandAnswer::of(std::move(*entries));
            }));
}
