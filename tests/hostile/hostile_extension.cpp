// A hostile web-process extension, for the end-to-end tests only: what a
// renderer exploit would give a page. Built beside the real extension into a
// test folder of its own (never installed) and loaded, with the real one, only
// by the test build of the shell (ORVANE_TEST_WEB_EXTENSION_HOME).
//
// Every frame of every origin gets `window.__ovHostile`, from which page
// scripts send the shell channel messages of their own making: any message
// name, shape, page, frame, origin or command name, and a byte body whose
// announced size, sent size and pace they choose (whole, trickled, cut short,
// or held open for ever). See tests/e2e/README.md.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

// The message shapes the shell and its extension speak: the only line that
// names where they are defined.
#include "webext/channel_messages.h"

namespace {

namespace msg = channel_message;

std::string app_origin;
std::map<guint64, WebKitWebPage*> pages;  // every page of this process, by id
std::set<int> held;                      // body sockets kept open after their last byte

// --- reading what a page script passed -------------------------------------

std::string text_property(JSCValue* object, const char* name, const std::string& otherwise) {
  if (!object || !jsc_value_is_object(object) || !jsc_value_object_has_property(object, name)) return otherwise;
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out = otherwise;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text ? text : "";
    g_free(text);
  }
  g_object_unref(value);
  return out;
}

double number_property(JSCValue* object, const char* name, double otherwise) {
  if (!object || !jsc_value_is_object(object) || !jsc_value_object_has_property(object, name)) return otherwise;
  JSCValue* value = jsc_value_object_get_property(object, name);
  double out = jsc_value_is_number(value) ? jsc_value_to_double(value) : otherwise;
  g_object_unref(value);
  return std::isfinite(out) && out >= 0 ? out : otherwise;
}

bool flag_property(JSCValue* object, const char* name, bool otherwise) {
  if (!object || !jsc_value_is_object(object) || !jsc_value_object_has_property(object, name)) return otherwise;
  JSCValue* value = jsc_value_object_get_property(object, name);
  bool out = jsc_value_is_boolean(value) ? jsc_value_to_boolean(value) : otherwise;
  g_object_unref(value);
  return out;
}

JSCValue* object_property(JSCValue* object, const char* name) {
  if (!object || !jsc_value_is_object(object) || !jsc_value_object_has_property(object, name)) return nullptr;
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (jsc_value_is_object(value)) return value;
  g_object_unref(value);
  return nullptr;
}

// --- one call --------------------------------------------------------------

// How a call's body goes out (see Body).
struct BodyPlan {
  guint64 announced = 0;
  guint64 sent = 0;
  gsize chunk = 65536;
  guint every_ms = 0;
  bool hold = false;
  bool attach = true;  // false: the call says it has a body but carries no socket
  std::uint8_t fill = 'a';
};

// A body on its way out: `sent` of the `announced` bytes, `chunk` at a time,
// one chunk every `every_ms` (0: as fast as the shell takes them); then the
// socket is closed, or kept open with `hold`. It lives until it is done with,
// whatever the call's answer said meanwhile.
struct Body {
  int fd = -1;
  BodyPlan plan;
  guint64 written = 0;
};

// The calls of one send(): the page's callback runs once all have settled.
struct Batch {
  JSCValue* done;
  std::vector<std::string> results;  // JSON texts, in call order
  unsigned left;
  bool many;
};

struct Call {
  Batch* batch;
  unsigned index;
  // A byte answer, as it is read.
  std::string in;        // bytes read and not yet understood
  guint64 answered = 0;  // bytes of the current version
  std::string failed;
};

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void settle(Call* call, const std::string& kind, const std::string& text, guint64 size = 0) {
  Batch* batch = call->batch;
  batch->results[call->index] = "{\"kind\":" + json_string(kind) + ",\"text\":" + json_string(text) +
                                ",\"size\":" + std::to_string(size) + "}";
  delete call;
  if (--batch->left > 0) return;
  std::string all;
  if (batch->many) {
    all = "[";
    for (std::size_t i = 0; i < batch->results.size(); ++i) all += (i ? "," : "") + batch->results[i];
    all += "]";
  } else {
    all = batch->results[0];
  }
  JSCContext* context = jsc_value_get_context(batch->done);
  JSCValue* value = jsc_value_new_from_json(context, all.c_str());
  JSCValue* result = jsc_value_function_call(batch->done, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result) g_object_unref(result);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  g_object_unref(value);
  g_object_unref(batch->done);
  delete batch;
}

enum class Step { wait_room, wait_tick, finished };

// Writes what the plan allows now.
Step write_some(Body* body) {
  std::vector<char> chunk(body->plan.chunk, static_cast<char>(body->plan.fill));
  while (body->written < body->plan.sent) {
    auto want = static_cast<gsize>(std::min<guint64>(body->plan.chunk, body->plan.sent - body->written));
    ssize_t n = send(body->fd, chunk.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::wait_room;
    if (n <= 0) {  // the shell stopped reading: nothing left to hold
      body->plan.hold = false;
      return Step::finished;
    }
    body->written += static_cast<guint64>(n);
    if (body->plan.every_ms > 0 && body->written < body->plan.sent) return Step::wait_tick;
  }
  return Step::finished;
}

void continue_body(Body* body);

gboolean on_room(gint, GIOCondition, gpointer data) {
  continue_body(static_cast<Body*>(data));
  return G_SOURCE_REMOVE;
}

gboolean on_tick(gpointer data) {
  continue_body(static_cast<Body*>(data));
  return G_SOURCE_REMOVE;
}

void continue_body(Body* body) {
  switch (write_some(body)) {
    case Step::wait_room:
      g_unix_fd_add(body->fd, G_IO_OUT, on_room, body);
      return;
    case Step::wait_tick:
      g_timeout_add(body->plan.every_ms, on_tick, body);
      return;
    case Step::finished:
      if (body->plan.hold)
        held.insert(body->fd);
      else
        close(body->fd);
      delete body;
      return;
  }
}

// A byte answer's records, understood as far as they have arrived; true when
// the answer is complete (or broken).
bool read_records(Call* call) {
  std::string& in = call->in;
  std::size_t at = 0;
  auto have = [&](std::size_t n) { return in.size() - at >= n; };
  while (have(1)) {
    auto tag = static_cast<std::uint8_t>(in[at]);
    if (tag == msg::version || tag == msg::part) {
      if (!have(9)) break;
      if (tag == msg::version) call->answered = 0;
      at += 9;
    } else if (tag == msg::piece) {
      if (!have(5)) break;
      std::uint32_t count = 0;
      std::memcpy(&count, in.data() + at + 1, 4);
      if (!have(5 + std::size_t{count})) {
        // Skip what arrived of a long piece, keeping the header in front.
        std::size_t part = in.size() - at - 5;
        call->answered += part;
        count -= static_cast<std::uint32_t>(part);
        std::memcpy(in.data() + at + 1, &count, 4);
        in.resize(at + 5);
        break;
      }
      call->answered += count;
      at += 5 + count;
    } else if (tag == msg::done) {
      in.erase(0, at + 1);
      return true;
    } else if (tag == msg::failed) {
      if (!have(5)) break;
      std::uint32_t count = 0;
      std::memcpy(&count, in.data() + at + 1, 4);
      if (!have(5 + std::size_t{count})) break;
      call->failed = in.substr(at + 5, count);
      return true;
    } else {
      call->failed = "an answer record this tool does not know";
      return true;
    }
  }
  in.erase(0, at);
  return false;
}

gboolean on_answer_bytes(gint fd, GIOCondition, gpointer data) {
  auto* call = static_cast<Call*>(data);
  char buffer[65536];
  while (true) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    bool ended = n <= 0;
    if (!ended) call->in.append(buffer, static_cast<std::size_t>(n));
    bool complete = !ended && read_records(call);
    if (!ended && !complete) continue;
    close(fd);
    if (!call->failed.empty()) {
      settle(call, "error", call->failed);
    } else if (complete) {
      settle(call, "bytes", "", call->answered);
    } else {
      settle(call, "unreadable", "the byte answer ended early", call->answered);
    }
    return G_SOURCE_REMOVE;
  }
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    std::string text = error ? error->message : "no answer";
    g_clear_error(&error);
    return settle(call, "unreachable", text);
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(msg::answer_type))) {
    g_object_unref(reply);
    return settle(call, "unreadable", "an answer of another shape");
  }
  guint32 kind = 0;
  const char* text = nullptr;
  g_variant_get(params, "(u&s)", &kind, &text);
  std::string said = text ? text : "";
  if (kind == msg::bytes) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    g_object_unref(reply);
    if (fd < 0) return settle(call, "unreadable", "a byte answer without its socket");
    g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_answer_bytes, call);
    return;
  }
  g_object_unref(reply);
  settle(call, kind == msg::json ? "json" : kind == msg::error ? "error" : "unreadable", said);
}

// What one call is made of, read from the page's options once for all copies.
struct Plan {
  std::string message = msg::call;
  std::string shape = "call";  // "call", "wrong" (another parameter type) or "none" (no parameters)
  guint64 page = 0;
  guint64 frame = 0;
  std::string origin;
  std::string name;
  std::string args = "{}";
  std::string headers = "{}";
  bool has_body = false;
  BodyPlan body;
};

void send_one(const Plan& plan, Batch* batch, unsigned index) {
  auto* call = new Call{batch, index, {}, 0, {}};
  auto found = pages.find(plan.page);
  if (found == pages.end()) return settle(call, "unreachable", "no page " + std::to_string(plan.page) + " here");

  int ends[2] = {-1, -1};
  if (plan.has_body && plan.body.attach && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return settle(call, "unreachable", std::string("no socket: ") + std::strerror(errno));

  GVariant* params = nullptr;
  if (plan.shape == "call")
    params = g_variant_new(msg::call_type, plan.frame, plan.origin.c_str(), plan.name.c_str(), plan.args.c_str(),
                           plan.headers.c_str(), plan.has_body, plan.body.announced);
  else if (plan.shape == "wrong")
    params = g_variant_new("(s)", plan.name.c_str());
  GUnixFDList* fds = ends[1] >= 0 ? g_unix_fd_list_new_from_array(&ends[1], 1) : nullptr;
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(plan.message.c_str(), params, fds);
  if (fds) g_object_unref(fds);
  webkit_web_page_send_message_to_view(found->second, message, nullptr, on_reply, call);
  if (ends[0] >= 0) {
    auto* body = new Body{ends[0], plan.body};
    continue_body(body);
  }
}

// __ovHostileSend(options, done): sends the calls the options describe; `done`
// gets the result (an array of them when options.count is given).
void hostile_send(JSCValue* options, JSCValue* done, gpointer binding) {
  auto* own = static_cast<std::pair<guint64, guint64>*>(binding);
  if (!jsc_value_is_function(done)) return;
  Plan plan;
  plan.message = text_property(options, "message", plan.message);
  plan.shape = text_property(options, "shape", plan.shape);
  plan.page = static_cast<guint64>(number_property(options, "page", static_cast<double>(own->first)));
  plan.frame = static_cast<guint64>(number_property(options, "frame", static_cast<double>(own->second)));
  plan.origin = text_property(options, "origin", app_origin);
  plan.name = text_property(options, "name", "");
  plan.args = text_property(options, "args", plan.args);
  plan.headers = text_property(options, "headers", plan.headers);
  if (JSCValue* body = object_property(options, "body")) {
    plan.has_body = true;
    plan.body.announced = static_cast<guint64>(number_property(body, "size", 0));
    plan.body.sent = static_cast<guint64>(number_property(body, "bytes", static_cast<double>(plan.body.announced)));
    plan.body.chunk = std::max<gsize>(1, static_cast<gsize>(number_property(body, "chunk", 65536)));
    plan.body.every_ms = static_cast<guint>(number_property(body, "every", 0));
    plan.body.hold = flag_property(body, "hold", false);
    plan.body.attach = flag_property(body, "socket", true);
    plan.body.fill = static_cast<std::uint8_t>(number_property(body, "fill", 'a'));
    g_object_unref(body);
  }
  bool many = jsc_value_is_object(options) && jsc_value_object_has_property(options, "count");
  unsigned count = many ? static_cast<unsigned>(number_property(options, "count", 1)) : 1;
  if (count == 0) count = 1;
  auto* batch = new Batch{JSC_VALUE(g_object_ref(done)), std::vector<std::string>(count), count, many};
  for (unsigned i = 0; i < count; ++i) send_one(plan, batch, i);
}

// __ovHostileInfo(): this frame, its page and process, and every page here, as JSON.
JSCValue* hostile_info(gpointer binding) {
  auto* own = static_cast<std::pair<guint64, guint64>*>(binding);
  std::string list;
  for (auto& [id, page] : pages) {
    const char* uri = webkit_web_page_get_uri(page);
    list += (list.empty() ? "" : ",") + std::string("{\"id\":") + std::to_string(id) +
            ",\"uri\":" + json_string(uri ? uri : "") + "}";
  }
  std::string text = "{\"page\":" + std::to_string(own->first) + ",\"frame\":" + std::to_string(own->second) +
                     ",\"pid\":" + std::to_string(getpid()) + ",\"held\":" + std::to_string(held.size()) +
                     ",\"pages\":[" + list + "]}";
  return jsc_value_new_string(jsc_context_get_current(), text.c_str());
}

// __ovHostileRelease(): closes every body socket held open; how many there were.
int hostile_release() {
  int count = static_cast<int>(held.size());
  for (int fd : held) close(fd);
  held.clear();
  return count;
}

constexpr const char* surface =
    "(send, info, release) => {"
    " const text = (v) => (typeof v === 'string' ? v : JSON.stringify(v));"
    " const api = {"
    "  send(options) {"
    "   const o = Object.assign({}, options);"
    "   if ('args' in o) o.args = text(o.args);"
    "   if ('headers' in o) o.headers = text(o.headers);"
    "   return new Promise((resolve) => send(o, resolve));"
    "  },"
    "  info() { return JSON.parse(info()); },"
    "  release() { return release(); },"
    " };"
    " Object.defineProperty(window, '__ovHostile', { value: Object.freeze(api) });"
    "}";

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context(frame);
  auto* own = new std::pair<guint64, guint64>(webkit_web_page_get_id(page), webkit_frame_get_id(frame));
  // The three natives share the frame's ids; the first to go frees them.
  JSCValue* send = jsc_value_new_function(context, nullptr, G_CALLBACK(hostile_send), own,
                                          [](gpointer data) { delete static_cast<std::pair<guint64, guint64>*>(data); },
                                          G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* info = jsc_value_new_function(context, nullptr, G_CALLBACK(hostile_info), own, nullptr, JSC_TYPE_VALUE, 0);
  JSCValue* release = jsc_value_new_function(context, nullptr, G_CALLBACK(hostile_release), nullptr, nullptr,
                                             G_TYPE_INT, 0);
  JSCValue* install = jsc_context_evaluate(context, surface, -1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* done = jsc_value_function_call(install, JSC_TYPE_VALUE, send, JSC_TYPE_VALUE, info, JSC_TYPE_VALUE,
                                             release, G_TYPE_NONE);
    if (done) g_object_unref(done);
  }
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  if (install) g_object_unref(install);
  g_object_unref(send);
  g_object_unref(info);
  g_object_unref(release);
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  guint64 id = webkit_web_page_get_id(page);
  pages[id] = page;
  g_object_weak_ref(G_OBJECT(page), [](gpointer gone, GObject*) { pages.erase(GPOINTER_TO_SIZE(gone)); },
                    GSIZE_TO_POINTER(id));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* given,
                                                                                const GVariant* data) {
  auto* init = const_cast<GVariant*>(data);
  if (init && g_variant_is_of_type(init, G_VARIANT_TYPE(msg::init_type))) {
    const char* origin = nullptr;
    g_variant_get(init, "(&s)", &origin);
    app_origin = origin;
  }
  g_signal_connect(given, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
