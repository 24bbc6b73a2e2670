#include "shell/channel.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gio/gunixfdlist.h>

#include "core/embedded.h"
#include "core/json_read.h"
#include "shell/windows.h"
#include "webext/channel_messages.h"

namespace {

constexpr const char* app_origin = "orvane://localhost";

struct Task {
  Job job;
  Channel::Done done;
};

struct Delivery {
  Channel::Done done;
  CommandAnswer answer;
};

void deliver_on_ui_thread(Channel::Done done, CommandAnswer answer) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* delivery = static_cast<Delivery*>(data);
        delivery->done(std::move(delivery->answer));
        return G_SOURCE_REMOVE;
      },
      new Delivery{std::move(done), std::move(answer)}, [](gpointer data) { delete static_cast<Delivery*>(data); });
}

// A byte answer made ready for the page: a sealed memfd it can copy from once.
class SealedBytes final : public ByteSource {
 public:
  SealedBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~SealedBytes() override {
    if (fd_ >= 0) ::close(fd_);
  }
  SealedBytes(const SealedBytes&) = delete;
  SealedBytes& operator=(const SealedBytes&) = delete;

  std::uint64_t size() const override { return size_; }
  Result<std::string> read(std::uint64_t, std::size_t) override { return Error{"the answer is sealed"}; }
  // The descriptor, now the caller's.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  std::uint64_t size_;
};

std::string errno_text(int error) { return std::strerror(error); }

// Turns a byte answer into a sealed memfd, filled straight from its source: one
// copy of the bytes, made wherever this runs (a worker, for task commands).
CommandAnswer seal_bytes(CommandAnswer answer) {
  if (answer.kind != CommandAnswer::Kind::bytes || dynamic_cast<SealedBytes*>(answer.rest.get())) return answer;
  std::uint64_t total = answer.rest ? answer.rest->size() : answer.bytes.size();
  if (total < answer.bytes.size()) total = answer.bytes.size();
  int fd = memfd_create("orvane-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return CommandAnswer::fail("the answer could not be handed to the page: " + errno_text(errno));
  auto failed = [fd](const std::string& text) {
    ::close(fd);
    return CommandAnswer::fail(text);
  };
  std::uint64_t filled = 0;
  if (total > 0) {
    if (ftruncate(fd, static_cast<off_t>(total)) != 0) return failed("not enough memory for the answer");
    void* map = mmap(nullptr, static_cast<std::size_t>(total), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return failed("not enough memory for the answer");
    char* into = static_cast<char*>(map);
    std::memcpy(into, answer.bytes.data(), answer.bytes.size());
    filled = answer.bytes.size();
    std::string().swap(answer.bytes);
    std::string error;
    while (answer.rest && filled < total) {
      std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(total - filled, std::uint64_t{1} << 30));
      Result<std::size_t> got = answer.rest->read_into(filled, into + filled, count);
      if (!got) {
        error = got.error();
        break;
      }
      filled += *got;
      if (*got < count) break;  // the source ended early: what was there
    }
    munmap(map, static_cast<std::size_t>(total));
    if (!error.empty()) return failed(error);
    // A file that shrank while it was read: what was there.
    if (filled < total && ftruncate(fd, static_cast<off_t>(filled)) != 0) return failed("the answer could not be cut");
  }
  if (fcntl(fd, F_ADD_SEALS, channel_message::required_seals | F_SEAL_SEAL) != 0)
    return failed("the answer could not be sealed: " + errno_text(errno));
  answer.rest = std::make_shared<SealedBytes>(fd, filled);
  return answer;
}

void send_reply(WebKitUserMessage* message, CommandAnswer answer) {
  GVariant* params = nullptr;
  GUnixFDList* fds = nullptr;
  if (answer.kind == CommandAnswer::Kind::bytes) answer = seal_bytes(std::move(answer));
  switch (answer.kind) {
    case CommandAnswer::Kind::json: {
      std::string text = answer.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      params = g_variant_new(channel_message::answer_type, channel_message::json, text.c_str(), guint64{0});
      break;
    }
    case CommandAnswer::Kind::error:
      params = g_variant_new(channel_message::answer_type, channel_message::error, answer.error.c_str(), guint64{0});
      break;
    case CommandAnswer::Kind::bytes: {
      auto* sealed = static_cast<SealedBytes*>(answer.rest.get());
      int fd = sealed->release();
      fds = g_unix_fd_list_new_from_array(&fd, 1);
      params = g_variant_new(channel_message::answer_type, channel_message::bytes, "", guint64{sealed->size()});
      break;
    }
  }
  WebKitUserMessage* reply = webkit_user_message_new_with_fd_list(channel_message::answer, params, fds);
  if (fds) g_object_unref(fds);
  webkit_user_message_send_reply(message, reply);
}

// The call's byte body, from the sealed memfd the extension made. Closes `fd`.
std::optional<std::string> read_body(int fd) {
  struct stat info;
  int seals = fcntl(fd, F_GET_SEALS);
  std::optional<std::string> body;
  if (seals >= 0 && (seals & channel_message::required_seals) == channel_message::required_seals &&
      fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    try {
      std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (done == bytes.size()) body = std::move(bytes);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  ::close(fd);
  return body;
}

std::map<std::string, std::string> header_map(const char* text) {
  std::map<std::string, std::string> headers;
  nlohmann::json given = read_json(text ? text : "").value_or(nullptr);
  if (!given.is_object()) return headers;
  for (auto& [name, value] : given.items()) {
    if (!value.is_string()) continue;
    std::string key = name;
    for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
    headers[key] = value.get<std::string>();
  }
  return headers;
}

struct ViewData {
  Channel* channel;
  GtkWindows* windows;
};

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* bound = static_cast<ViewData*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), channel_message::call) != 0) return FALSE;
  g_object_ref(message);
  auto done = [message](CommandAnswer answer) {
    send_reply(message, std::move(answer));
    g_object_unref(message);
  };

  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel_message::call_type))) {
    done(CommandAnswer::fail("the call could not be read"));
    return TRUE;
  }
  guint64 frame = 0;
  const char *origin = nullptr, *name = nullptr, *args = nullptr, *headers = nullptr;
  gboolean has_body = FALSE;
  g_variant_get(params, "(t&s&s&s&sb)", &frame, &origin, &name, &args, &headers, &has_body);
  (void)frame;

  // The view names the window; the frame's origin, as its web process saw it,
  // is the extension's own check repeated.
  std::string label = bound->windows->label_of(view);
  std::string refused = bound->channel->refusal(label);
  if (refused.empty() && g_strcmp0(origin, app_origin) != 0) refused = channel_message::refusal;
  if (!refused.empty()) {
    done(CommandAnswer::fail(refused));
    return TRUE;
  }

  CommandRequest request;
  request.name = name;
  request.label = label;
  if (has_body) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    if (fd < 0 || request.name.empty()) {
      if (fd >= 0) ::close(fd);
      done(CommandAnswer::fail("the call could not be read"));
      return TRUE;
    }
    request.raw = RawBody{{}, header_map(headers)};
    bound->channel->run_with_body(fd, std::move(request), std::move(done));
    return TRUE;
  } else {
    std::string_view text = args;
    // Most calls carry no arguments: no parse for them.
    if (text != "{}") request.args = read_json(text).value_or(nlohmann::json::value_t::discarded);
    request.headers = header_map(headers);
  }
  if (request.name.empty() || request.args.is_discarded()) {
    done(CommandAnswer::fail("the call could not be read"));
    return TRUE;
  }
  bound->channel->run(std::move(request), std::move(done));
  return TRUE;
}

// Why WebKit's sandbox cannot run here; empty when it can. WebKit starts each
// web process inside bubblewrap, with xdg-dbus-proxy in front of the buses: a
// machine without them, or one where bubblewrap cannot make its namespaces,
// would lose every web process.
std::string sandbox_problem() {
  gchar* bwrap = g_find_program_in_path("bwrap");
  gchar* proxy = g_find_program_in_path("xdg-dbus-proxy");
  std::string problem;
  if (!bwrap) {
    problem = "bubblewrap (bwrap) is not installed";
  } else if (!proxy) {
    problem = "xdg-dbus-proxy is not installed";
  } else {
    const char* argv[] = {bwrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "true", nullptr};
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                      nullptr, &err, &status, &error)) {
      problem = std::string("bubblewrap could not be run: ") + (error ? error->message : "unknown error");
      g_clear_error(&error);
    } else if (!g_spawn_check_wait_status(status, nullptr)) {
      std::string said = err ? g_strstrip(err) : "";
      problem = "bubblewrap cannot make a sandbox on this machine" + (said.empty() ? std::string() : ": " + said);
    }
    g_free(err);
  }
  g_free(bwrap);
  g_free(proxy);
  return problem;
}

void on_initialize_extensions(WebKitWebContext* context, gpointer) {
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_new(channel_message::init_type, app_origin));
}

}  // namespace

Channel::Channel(GtkWindows& windows, const CommandTable& table) : windows_(windows), table_(table) {
  pool_ = g_thread_pool_new(
      [](gpointer data, gpointer) {
        auto* task = static_cast<Task*>(data);
        CommandAnswer answer = task->job();
        deliver_on_ui_thread(std::move(task->done), std::move(answer));
        delete task;
      },
      nullptr, -1, FALSE, nullptr);
}

Channel::~Channel() { g_thread_pool_free(pool_, TRUE, FALSE); }

void Channel::prepare_context(WebKitWebContext* context, const std::optional<std::filesystem::path>& resources) {
  std::filesystem::path folder = resources ? *resources / web_extension_folder : std::filesystem::path();
  std::error_code ec;
  bool found = !folder.empty() && std::filesystem::is_directory(folder, ec);
  // The sandbox binds real folders, not links to them.
  if (found) folder = std::filesystem::canonical(folder, ec);
  found = found && !ec;
  if (found) {
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions), nullptr);
  } else {
    std::fprintf(stderr,
                 "Orvane desktop shell: the page channel's extension was not found (%s): pages cannot call the shell\n",
                 folder.empty() ? "no program folder" : folder.c_str());
  }

  // Page code runs in web processes that see none of the person's files.
  std::string problem = sandbox_problem();
  if (!problem.empty()) {
    std::fprintf(stderr, "Orvane desktop shell: web pages run without a sandbox: %s\n", problem.c_str());
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  if (found) webkit_web_context_add_path_to_sandbox(context, folder.c_str(), TRUE);
  // WebKit lets the web processes reach the compositor by the socket's name in
  // the runtime folder; a display named by its full path, as Wayland allows, is
  // theirs only when that path is in the sandbox too.
  if (const char* wayland = g_getenv("WAYLAND_DISPLAY"); wayland && wayland[0] == '/')
    webkit_web_context_add_path_to_sandbox(context, wayland, FALSE);
}

void Channel::attach(WebKitUserContentManager* manager) {
  WebKitUserScript* entry =
      webkit_user_script_new(std::string(embedded::text("channel_page.js")).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, entry);
  webkit_user_script_unref(entry);
}

void Channel::attach_view(WebKitWebView* view) {
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message), new ViewData{this, &windows_},
                        [](gpointer data, GClosure*) { delete static_cast<ViewData*>(data); }, GConnectFlags(0));
}

std::string Channel::refusal(const std::string& label) {
  ShellWindow* entry = windows_.find(label);
  if (entry && entry->channel) {
    const char* uri = webkit_web_view_get_uri(entry->view);
    if (uri && std::string_view(uri).rfind("orvane://localhost/", 0) == 0) return {};
  }
  return channel_message::refusal;
}

void Channel::run_with_body(int fd, CommandRequest request, Done done) {
  auto body = std::make_shared<std::optional<std::string>>();
  Job read = [fd, body] {
    *body = read_body(fd);
    return CommandAnswer::of(nullptr);
  };
  auto then = [this, body, request = std::move(request), done = std::move(done)](CommandAnswer) mutable {
    if (!*body) return done(CommandAnswer::fail("the call's body could not be read"));
    // The window may have closed or moved on while the body was read.
    if (std::string refused = refusal(request.label); !refused.empty()) return done(CommandAnswer::fail(refused));
    request.raw->bytes = std::move(**body);
    run(std::move(request), std::move(done));
  };
  g_thread_pool_push(pool_, new Task{std::move(read), std::move(then)}, nullptr);
}

void Channel::run(CommandRequest request, Done done) {
  std::optional<Result<Prepared>> prepared = table_.prepare(request);
  if (!prepared) return done(CommandAnswer::fail(command_not_found_text(request.name)));
  if (!*prepared) return done(CommandAnswer::fail(prepared->error()));
  Prepared& ready = prepared->value();
  if (ready.runs == Runs::main) return done(ready.job());
  // Byte answers are sealed on the worker too: the UI thread never copies them.
  Job job = [inner = std::move(ready.job)] { return seal_bytes(inner()); };
  g_thread_pool_push(pool_, new Task{std::move(job), std::move(done)}, nullptr);
}
