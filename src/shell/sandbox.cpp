#include "shell/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "build_config.h"
#include "core/sandbox_plan.h"

namespace {

// Where WebKitGTK, as Debian builds it, runs them from; it looks nowhere else.
constexpr const char* webkit_bwrap = "/usr/bin/bwrap";
constexpr const char* webkit_proxy = "/usr/bin/xdg-dbus-proxy";

// Why the image before this one gave up on the sandbox; set only for the next
// image, never inherited further.
constexpr const char* failed_variable = "ORVANE_DESKTOP_SANDBOX_FAILED";

constexpr std::size_t record_limit = 4096;

// Installed where the person's PATH finds it, and where WebKit runs it.
bool installed(const char* name, const char* webkit_path) {
  gchar* found = g_find_program_in_path(name);
  const bool ok = found && ::access(webkit_path, X_OK) == 0;
  g_free(found);
  return ok;
}

std::optional<sandbox::Program> find_bwrap() {
  if (!installed("bwrap", webkit_bwrap)) return std::nullopt;
  struct stat found {};
  if (::stat(webkit_bwrap, &found) != 0 || !S_ISREG(found.st_mode)) return std::nullopt;
  return sandbox::Program{webkit_bwrap, static_cast<std::uint64_t>(found.st_dev),
                          static_cast<std::uint64_t>(found.st_ino), static_cast<std::uint64_t>(found.st_size),
                          static_cast<std::int64_t>(found.st_mtim.tv_sec) * 1000000000 + found.st_mtim.tv_nsec};
}

// At most `limit` bytes of a regular file; never a link followed or a pipe
// waited on: the runtime folder is the person's other programs' too.
std::string read_small_file(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  struct stat found {};
  if (::fstat(fd, &found) == 0 && S_ISREG(found.st_mode) && static_cast<std::size_t>(found.st_size) <= limit) {
    char buffer[512];
    while (text.size() <= limit) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text.size() <= limit ? text : std::string();
}

std::string boot_id() {
  std::string id = read_small_file("/proc/sys/kernel/random/boot_id", 128);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::string memo_path() {
  const char* runtime = g_get_user_runtime_dir();
  if (!runtime || runtime[0] != '/') return {};
  return std::string(runtime) + "/" + build::app_id + ".sandbox-failed";
}

// Whole or not at all: a file beside it, renamed over it.
void write_memo(const std::string& path, const std::string& record) {
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

// bubblewrap on `true`, with what WebKit's sandbox needs first: its own
// namespaces, and /proc and /dev of its own.
struct Check {
  GPid child = 0;
  int said = -1;  // its stderr
  std::string problem;  // known before it runs: it could not be started
};

void start_check(Check& check) {
  const char* argv[] = {webkit_bwrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                        "--proc",     "/proc",         "--dev",             "/dev",      "true", nullptr};
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                            G_SPAWN_CLOEXEC_PIPES),
                                nullptr, nullptr, &check.child, nullptr, nullptr, &check.said, &error)) {
    check.problem = std::string("bubblewrap could not be run: ") + (error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

// Empty when the sandbox can be made here.
std::string finish_check(Check& check) {
  if (check.child == 0) return check.problem;
  std::string said;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(check.said, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (said.size() < 4096) said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(check.said);
  int status = 0;
  while (::waitpid(check.child, &status, 0) < 0 && errno == EINTR) {
  }
  g_spawn_close_pid(check.child);
  check.child = 0;
  if (g_spawn_check_wait_status(status, nullptr)) return {};
  return sandbox::check_failure_text(said);
}

std::string run_check() {
  Check check;
  start_check(check);
  return finish_check(check);
}

struct Choice {
  sandbox::Plan plan;
  std::string record;  // this boot's failure with this bubblewrap; empty: nothing can be remembered
  std::string memo;    // where it is remembered; empty: nowhere
  Check check;
  bool trusted = false;  // on, and nobody has seen it work yet
};
Choice choice;

void say_off(const std::string& why) {
  std::fprintf(stderr, "Orvane desktop shell: web pages run without a sandbox: %s\n", why.c_str());
}

struct Guard {
  std::atomic<bool> armed{false};
  guint handler = 0;
  SandboxFallBack fall_back;
};
Guard guard;

void end_guard() {
  if (!guard.armed.exchange(false)) return;
  g_log_remove_handler(nullptr, guard.handler);
}

// WebKit's way of saying it cannot start a process ends the program once this
// returns. Here it first finds out whether the sandbox is to blame.
void on_fatal(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (!guard.armed.exchange(false)) return g_log_default_handler(domain, level, message, nullptr);
  std::string problem = run_check();
  if (problem.empty()) return g_log_default_handler(domain, level, message, nullptr);
  if (!choice.record.empty() && !choice.memo.empty()) write_memo(choice.memo, choice.record);
  ::setenv(failed_variable, problem.c_str(), 1);
  if (guard.fall_back) guard.fall_back();
  ::unsetenv(failed_variable);
  std::fprintf(stderr,
               "Orvane desktop shell: web pages cannot run in a sandbox here (%s), and the shell could not start "
               "again without it\n",
               problem.c_str());
  g_log_default_handler(domain, level, message, nullptr);
}

void on_running(WebKitWebView* page, WebKitLoadEvent, gpointer) {
  end_guard();
  g_signal_handlers_disconnect_by_func(page, reinterpret_cast<gpointer>(on_running), nullptr);
}

}  // namespace

void begin_sandbox_choice() {
  sandbox::Facts facts;
  if (const char* failed = std::getenv(failed_variable)) {
    if (*failed) facts.failed_before_restart = std::string(failed);
    ::unsetenv(failed_variable);
  }
  facts.bwrap = find_bwrap();
  facts.proxy = installed("xdg-dbus-proxy", webkit_proxy);
  if (facts.bwrap && !facts.failed_before_restart) {
    choice.record = sandbox::failure_record(boot_id(), *facts.bwrap);
    choice.memo = memo_path();
    if (!choice.memo.empty())
      facts.failure_remembered = sandbox::remembers_failure(read_small_file(choice.memo, record_limit), choice.record);
  }
  choice.plan = sandbox::plan(facts);
  if (choice.plan.way == sandbox::Way::check) start_check(choice.check);
}

void apply_sandbox(WebKitWebContext* context) {
  switch (choice.plan.way) {
    case sandbox::Way::off:
      return say_off(choice.plan.why);
    case sandbox::Way::check:
      if (std::string problem = finish_check(choice.check); !problem.empty()) return say_off(problem);
      // It works: what was remembered was wrong, or is no longer so.
      ::unlink(choice.memo.c_str());
      break;
    case sandbox::Way::trust:
      choice.trusted = true;
      break;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // WebKit lets the web processes reach the compositor by the socket's name in
  // the runtime folder; a display named by its full path, as Wayland allows, is
  // theirs only when that path is in the sandbox too.
  if (const char* wayland = g_getenv("WAYLAND_DISPLAY"); wayland && wayland[0] == '/')
    webkit_web_context_add_path_to_sandbox(context, wayland, FALSE);
}

void guard_first_sandboxed_start(SandboxFallBack fall_back) {
  if (!choice.trusted || guard.armed) return;
  guard.fall_back = std::move(fall_back);
  guard.handler = g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), on_fatal, nullptr);
  guard.armed = true;
}

void end_guard_when_running(WebKitWebView* page) {
  if (!guard.armed || !page) return;
  g_signal_connect(page, "load-changed", G_CALLBACK(on_running), nullptr);
}
