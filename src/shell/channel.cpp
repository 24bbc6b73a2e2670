/*
 * Carries page calls from a WebKit view to the command table and back. attach_view hooks each
 * view's user messages to on_user_message, which reads the call, checks the window and the frame's
 * origin, builds a CommandRequest and passes it to run. run either runs the prepared job at once
 * on the UI thread or pushes it to the shared thread pool, whose worker posts the answer back to
 * the UI thread through deliver_on_ui_thread. reply turns the answer into a reply message; for a
 * byte answer, the far end of a socket pair goes with the message and a pool worker writes the
 * near end. prepare_context has to run before the context starts a web process, so that the
 * extension folder and its init data are in place.
 */
#include "shell/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gio/gunixfdlist.h>

#include "core/byte_streams.h"
#include "core/embedded.h"
#include "core/json_read.h"
#include "shell/windows.h"
#include "webext/channel_messages.h"

namespace {

// The extension receives this as its init data, and each call's reported origin must equal it
// exactly; refusal instead tests the view's URI against this text plus a trailing slash.
constexpr const char* app_origin = "orvane://localhost";

// One pool item. A null done means the job's answer is dropped, as for the byte-writing jobs that
// reply pushes.
struct Task {
  Job job;
  Channel::Done done;
};

struct Delivery {
  Channel::Done done;
  CommandAnswer answer;
};

// Posts done(answer) to the default main context, so that done always runs on the UI thread. The
// destroy notify frees the Delivery after the callback has run.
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

// A connected pair of stream sockets for one call's bytes; the first end stays
// here, the second goes to the web process.
bool stream_pair(int ends[2]) {
  // SOCK_CLOEXEC keeps both ends out of any child processes started later.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  // Fewer, larger hand-overs between the two processes.
  int room = 1 << 20;
  // A failed buffer resize is ignored, and the pair still works with the default sizes.
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  return true;
}

// Header names are ASCII-lowercased so that lookups ignore case, and non-string values are
// dropped. Null text, invalid JSON or a non-object gives an empty map. For names that differ only
// in case, the one that comes later in the object's iteration order wins.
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

// Owned by the signal connection and deleted by its destroy notify when the handler is
// disconnected.
struct ViewData {
  Channel* channel;
  GtkWindows* windows;
};

// Returning FALSE for other message names leaves them to other handlers. Once TRUE is returned,
// the message is answered exactly once through done.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* bound = static_cast<ViewData*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), channel_message::call) != 0) return FALSE;
  // The answer may arrive after this handler returns, when the job runs on a worker, so the
  // message is held until done has replied.
  g_object_ref(message);
  auto done = [message, channel = bound->channel](CommandAnswer answer) {
    channel->reply(message, std::move(answer));
    g_object_unref(message);
  };

  GVariant* params = webkit_user_message_get_parameters(message);
  // The type is checked first because g_variant_get with a format that does not match the value's
  // type is an error.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel_message::call_type))) {
    done(CommandAnswer::fail("the call could not be read"));
    return TRUE;
  }
  guint64 frame = 0, body_size = 0;
  const char *origin = nullptr, *name = nullptr, *args = nullptr, *headers = nullptr;
  gboolean has_body = FALSE;
  // The & strings borrow from params, so they are used within this handler only: name, args and
  // headers are copied into the request before it returns.
  g_variant_get(params, "(t&s&s&s&sbt)", &frame, &origin, &name, &args, &headers, &has_body, &body_size);
  (void)frame;

  // The view names the window; the frame's origin, as its web process saw it,
  // is the extension's own check repeated.
  std::string label = bound->windows->label_of(view);
  // The window check comes first, so a refused window gets its own refusal text even when the
  // origin is wrong as well.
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
    // Exactly one descriptor is accepted. g_unix_fd_list_get returns a duplicate that belongs to
    // this code, which is why it is closed on every failure path.
    int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    if (fd < 0 || request.name.empty()) {
      if (fd >= 0) ::close(fd);
      done(CommandAnswer::fail("the call could not be read"));
      return TRUE;
    }
    // Read by the command as it arrives; a command that takes no body closes it
    // unread, and the page stops sending.
    request.raw = RawBody{{}, header_map(headers), socket_body(fd, body_size, channel_message::stream_idle_ms)};
  } else {
    // When args is exactly "{}", request.args keeps its default. A parse failure yields a
    // discarded value, which the check below rejects.
    std::string_view text = args;
    // Most calls carry no arguments: no parse for them.
    if (text != "{}") request.args = read_json(text).value_or(nlohmann::json::value_t::discarded);
    request.headers = header_map(headers);
  }
  if (request.name.empty() || request.args.is_discarded()) {
    done(CommandAnswer::fail("the call could not be read"));
    return TRUE;
  }
  // done runs either before run returns or later on the UI thread.
  bound->channel->run(std::move(request), std::move(done));
  return TRUE;
}

// Runs each time a web process starts its extensions, so every process is told the app origin.
void on_initialize_extensions(WebKitWebContext* context, gpointer) {
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_new(channel_message::init_type, app_origin));
}

}  // namespace

// The pool has no thread limit (-1) and is not exclusive. Each worker deletes its Task after
// posting the answer.
Channel::Channel(GtkWindows& windows, const CommandTable& table) : windows_(windows), table_(table) {
  pool_ = g_thread_pool_new(
      [](gpointer data, gpointer) {
        auto* task = static_cast<Task*>(data);
        CommandAnswer answer = task->job();
        if (task->done) deliver_on_ui_thread(std::move(task->done), std::move(answer));
        delete task;
      },
      nullptr, -1, FALSE, nullptr);
}

// With immediate TRUE, queued tasks that have not started are not run, and with wait FALSE the
// call does not wait for running ones.
Channel::~Channel() { g_thread_pool_free(pool_, TRUE, FALSE); }

void Channel::prepare_context(WebKitWebContext* context, const std::optional<std::filesystem::path>& resources) {
  // With no resources the path stays empty, so found is false and only the message below is
  // printed.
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
  // The folder is added read-only (TRUE) so that a sandboxed web process can load the extension
  // from it.
  if (found && webkit_web_context_get_sandbox_enabled(context))
    webkit_web_context_add_path_to_sandbox(context, folder.c_str(), TRUE);
}

void Channel::attach(WebKitUserContentManager* manager) {
  // Copied into a std::string for a terminated buffer. Without allow or block lists, it runs at
  // document start in the top frame of every page the view loads.
  WebKitUserScript* entry =
      webkit_user_script_new(std::string(embedded::text("channel_page.js")).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, entry);
  // The manager keeps its own reference, so this one can go.
  webkit_user_script_unref(entry);
}

void Channel::attach_view(WebKitWebView* view) {
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message), new ViewData{this, &windows_},
                        [](gpointer data, GClosure*) { delete static_cast<ViewData*>(data); }, GConnectFlags(0));
}

// A window may call only if it is known, marked for the channel, and is showing a URI under the
// app origin right now. A window that has navigated away is refused.
std::string Channel::refusal(const std::string& label) {
  ShellWindow* entry = windows_.find(label);
  if (entry && entry->channel) {
    const char* uri = webkit_web_view_get_uri(entry->view);
    if (uri && std::string_view(uri).rfind("orvane://localhost/", 0) == 0) return {};
  }
  return channel_message::refusal;
}

void Channel::reply(WebKitUserMessage* message, CommandAnswer answer) {
  // The socket pair is made before anything else. If that fails, the answer becomes an error that
  // carries the errno set by socketpair.
  int ends[2] = {-1, -1};
  if (answer.kind == CommandAnswer::Kind::bytes && !stream_pair(ends))
    answer = CommandAnswer::fail(std::string("the answer could not be handed to the page: ") + std::strerror(errno));
  GVariant* params = nullptr;
  GUnixFDList* fds = nullptr;
  switch (answer.kind) {
    case CommandAnswer::Kind::json: {
      // The replace handler stops invalid UTF-8 in strings from throwing while dumping.
      std::string text = answer.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      params = g_variant_new(channel_message::answer_type, channel_message::json, text.c_str());
      break;
    }
    case CommandAnswer::Kind::error:
      params = g_variant_new(channel_message::answer_type, channel_message::error, answer.error.c_str());
      break;
    case CommandAnswer::Kind::bytes:
      fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the descriptor
      params = g_variant_new(channel_message::answer_type, channel_message::bytes, "");
      break;
  }
  WebKitUserMessage* reply = webkit_user_message_new_with_fd_list(channel_message::answer, params, fds);
  if (fds) g_object_unref(fds);
  webkit_user_message_send_reply(message, reply);
  // JSON and error answers are finished once the reply is sent.
  if (answer.kind != CommandAnswer::Kind::bytes) return;

  // The bytes go out on a worker as the page takes them: never held whole here
  // beyond what the command itself holds.
  int ours = ends[0];
  // The answer goes into a shared_ptr because a Job must be copyable and the answer might not be.
  auto sent = std::make_shared<CommandAnswer>(std::move(answer));
  Job stream = [ours, sent] {
    send_byte_answer(ours, *sent, channel_message::stream_idle_ms);
    ::close(ours);
    return CommandAnswer::of(nullptr);
  };
  g_thread_pool_push(pool_, new Task{std::move(stream), nullptr}, nullptr);
}

// prepare gives nullopt for an unknown name, or a failed Result when the request cannot be
// prepared. Both are answered at once.
void Channel::run(CommandRequest request, Done done) {
  std::optional<Result<Prepared>> prepared = table_.prepare(request);
  if (!prepared) return done(CommandAnswer::fail(command_not_found_text(request.name)));
  if (!*prepared) return done(CommandAnswer::fail(prepared->error()));
  Prepared& ready = prepared->value();
  if (ready.runs == Runs::main) return done(ready.job());
  g_thread_pool_push(pool_, new Task{std::move(ready.job), std::move(done)}, nullptr);
}
