// The shell's web-process extension: the page's way to the shell.
//
// It runs inside WebKit's web process, where page scripts run, and links only
// WebKit's web-extension and JavaScriptCore libraries. Each frame whose
// document has the app's origin gets a native invoke function on its window;
// a call goes to the view as a user message, and the view that receives it is
// the caller. Bytes go both ways on a stream socket beside the message, never
// through a URL, so the page's CSP and whatever the page does to its DOM cannot
// get in the way.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "webext/channel_messages.h"
#include "webext/large_pages.h"
#include "webext/page_messages.h"

namespace {

std::string app_origin;
WebKitWebExtension* extension = nullptr;

// What the invoke function of one frame is bound to. The page is named by id:
// it may be gone by the time the function is called.
struct Binding {
  guint64 page_id;
  guint64 frame_id;
  std::string origin;
  JSCValue* make_promise;  // the frame's own Promise, taken before any page script ran
};

// A call waiting for its reply.
struct Pending {
  JSCValue* resolve;
  JSCValue* reject;
};

void settle(Pending* pending, JSCValue* value, bool ok) {
  JSCValue* result = jsc_value_function_call(ok ? pending->resolve : pending->reject, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result) g_object_unref(result);
  JSCContext* context = jsc_value_get_context(pending->resolve);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  g_object_unref(pending->resolve);
  g_object_unref(pending->reject);
  delete pending;
}

void fail(Pending* pending, const std::string& text) {
  JSCValue* reason = jsc_value_new_string(jsc_value_get_context(pending->reject), text.c_str());
  settle(pending, reason, false);
  g_object_unref(reason);
}

// Waits until `fd` can do `events`; false when the other end has not moved for
// the stream's idle time.
bool wait_for(int fd, short events) {
  pollfd one{fd, events, 0};
  while (true) {
    int n = poll(&one, 1, channel_message::stream_idle_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Sends all of `data`; false when the shell stopped taking it (it refused the
// call, or failed): its answer then says why.
bool send_all(int fd, const char* data, gsize size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT)) return false;
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= static_cast<gsize>(n);
  }
  return true;
}

bool receive_all(int fd, void* into, gsize size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    ssize_t n = recv(fd, at, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLIN)) return false;
      continue;
    }
    if (n <= 0) return false;
    at += n;
    size -= static_cast<gsize>(n);
  }
  return true;
}

// A byte answer, read from its stream as the shell sends it, straight into a
// Uint8Array that JavaScript allocated: one copy, and nothing else held whole.
void resolve_with_stream(Pending* pending, GUnixFDList* fds) {
  int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  if (fd < 0) return fail(pending, "the shell's answer could not be read");
  const std::string unreadable = "the shell's answer could not be read";
  JSCContext* context = jsc_value_get_context(pending->resolve);
  GPtrArray* arrays = g_ptr_array_new_with_free_func(g_object_unref);  // the whole parts
  JSCValue* array = nullptr;  // the part being filled
  char* data = nullptr;
  guint64 size = 0, filled = 0;
  std::string failure;
  // A new array of `size` bytes to fill; the one before it, when whole, is kept.
  auto start_array = [&](bool keep_last) {
    if (array && keep_last) g_ptr_array_add(arrays, array);
    else if (array) g_object_unref(array);
    array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size));
    if (!array || jsc_context_get_exception(context) || !jsc_value_is_typed_array(array)) {
      jsc_context_clear_exception(context);
      if (array) g_object_unref(array);
      array = nullptr;
      failure = "not enough memory for an answer of " + std::to_string(size) + " bytes";
      return;
    }
    gsize length = 0;
    data = static_cast<char*>(jsc_value_typed_array_get_data(array, &length));
    prefer_large_pages(data, static_cast<std::size_t>(size));
    filled = 0;
  };
  bool done = false;
  while (!done && failure.empty()) {
    std::uint8_t tag = 0;
    if (!receive_all(fd, &tag, 1)) {
      failure = unreadable;
      break;
    }
    switch (tag) {
      case channel_message::version:
        if (!receive_all(fd, &size, sizeof size)) {
          failure = unreadable;
          break;
        }
        g_ptr_array_set_size(arrays, 0);
        start_array(false);
        break;
      case channel_message::part:
        if (!array || filled != size || !receive_all(fd, &size, sizeof size)) {
          failure = unreadable;
          break;
        }
        start_array(true);
        break;
      case channel_message::piece: {
        std::uint32_t count = 0;
        if (!array || !receive_all(fd, &count, sizeof count) || count > channel_message::stream_piece_limit ||
            count > size - filled || !receive_all(fd, data + filled, count)) {
          failure = unreadable;
          break;
        }
        filled += count;
        break;
      }
      case channel_message::done:
        if (!array || filled != size) failure = unreadable;
        done = true;
        break;
      case channel_message::failed: {
        std::uint32_t count = 0;
        if (!receive_all(fd, &count, sizeof count) || count > channel_message::stream_piece_limit) {
          failure = unreadable;
          break;
        }
        std::string text(count, '\0');
        failure = receive_all(fd, text.data(), count) && !text.empty() ? text : unreadable;
        break;
      }
      default:
        failure = unreadable;
    }
  }
  close(fd);
  if (!failure.empty()) {
    if (array) g_object_unref(array);
    g_ptr_array_unref(arrays);
    return fail(pending, failure);
  }
  JSCValue* answer = array;
  if (arrays->len > 0) {
    g_ptr_array_add(arrays, array);
    answer = jsc_value_new_array_from_garray(context, arrays);
  }
  settle(pending, answer, true);
  g_object_unref(answer);
  g_ptr_array_unref(arrays);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    std::string text = std::string("the shell could not be reached: ") + (error ? error->message : "no answer");
    g_clear_error(&error);
    return fail(pending, text);
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel_message::answer_type))) {
    g_object_unref(reply);
    return fail(pending, "the shell's answer could not be read");
  }
  guint32 kind = 0;
  const char* text = nullptr;
  g_variant_get(params, channel_message::answer_type, &kind, &text);
  JSCContext* context = jsc_value_get_context(pending->resolve);
  if (kind == channel_message::json) {
    JSCValue* value = jsc_value_new_from_json(context, text);
    if (!value || jsc_context_get_exception(context)) {
      jsc_context_clear_exception(context);
      if (value) g_object_unref(value);
      fail(pending, "the shell's answer could not be read");
    } else {
      settle(pending, value, true);
      g_object_unref(value);
    }
  } else if (kind == channel_message::bytes) {
    resolve_with_stream(pending, webkit_user_message_get_fd_list(reply));
  } else {
    fail(pending, text);
  }
  g_free(const_cast<char*>(text));
  g_object_unref(reply);
}

// window.__ovInvoke(command, args, options): a promise of the command's answer.
// A byte array as `args` is the call's raw body; `options.headers` its request
// headers.
JSCValue* invoke(GPtrArray* args, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  JSCContext* context = jsc_context_get_current();

  JSCValue* parts = jsc_value_function_call(binding->make_promise, G_TYPE_NONE);
  if (!parts || !jsc_value_is_object(parts)) {
    if (parts) g_object_unref(parts);
    return jsc_value_new_undefined(context);
  }
  JSCValue* promise = jsc_value_object_get_property_at_index(parts, 0);
  auto* pending = new Pending{jsc_value_object_get_property_at_index(parts, 1),
                              jsc_value_object_get_property_at_index(parts, 2)};
  g_object_unref(parts);

  JSCValue* command = args->len > 0 ? static_cast<JSCValue*>(args->pdata[0]) : nullptr;
  JSCValue* value = args->len > 1 ? static_cast<JSCValue*>(args->pdata[1]) : nullptr;
  JSCValue* options = args->len > 2 ? static_cast<JSCValue*>(args->pdata[2]) : nullptr;

  char* name = command ? jsc_value_to_string(command) : g_strdup("");
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  std::string headers = "{}";
  if (options && jsc_value_is_object(options) && jsc_value_object_has_property(options, "headers")) {
    JSCValue* given = jsc_value_object_get_property(options, "headers");
    if (char* json = jsc_value_is_object(given) ? jsc_value_to_json(given, 0) : nullptr) {
      headers = json;
      g_free(json);
    }
    g_object_unref(given);
  }

  int ends[2] = {-1, -1};
  bool has_body = false;
  const char* bytes = nullptr;
  gsize size = 0;
  std::string arguments;
  std::string refused;
  if (value && (jsc_value_is_typed_array(value) || jsc_value_is_array_buffer(value))) {
    if (jsc_value_is_typed_array(value)) {
      gsize length = 0;
      bytes = static_cast<const char*>(jsc_value_typed_array_get_data(value, &length));
      size = jsc_value_typed_array_get_size(value);
    } else {
      bytes = static_cast<const char*>(jsc_value_array_buffer_get_data(value, &size));
    }
    has_body = true;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      refused = "the call's body could not be handed to the shell";
    } else {
      int room = 1 << 20;
      setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
  } else if (value && !jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    arguments = json ? json : "{}";
    g_free(json);
  } else {
    arguments = "{}";
  }
  if (jsc_context_get_exception(context)) {
    jsc_context_clear_exception(context);
    refused = "the call's arguments could not be read";
  }

  WebKitWebPage* page = webkit_web_extension_get_page(extension, binding->page_id);
  if (!page && refused.empty()) refused = "the shell could not be reached: the page is gone";
  if (!refused.empty()) {
    for (int end : ends)
      if (end >= 0) close(end);
    g_free(name);
    fail(pending, refused);
    return promise;
  }

  GVariant* params = g_variant_new(channel_message::call_type, binding->frame_id, binding->origin.c_str(), name,
                                   arguments.c_str(), headers.c_str(), has_body, guint64{size});
  g_free(name);
  GUnixFDList* fds = nullptr;
  if (has_body) fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the descriptor
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(channel_message::call, params, fds);
  if (fds) g_object_unref(fds);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, pending);
  if (has_body) {
    // The page's bytes are valid only while this function runs: they go to the
    // shell now, as it takes them, and nothing keeps a copy. If the shell stops
    // taking them, its answer says why.
    send_all(ends[0], bytes, size);
    close(ends[0]);
  }
  return promise;
}

void free_binding(gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  g_object_unref(binding->make_promise);
  delete binding;
}

// A document of another origin inside the app (a map, an ad, an embedded page)
// may not speak through the app's message boxes: the box would carry the app's
// window title, and the shell cannot tell which frame asked for it. Its alert,
// confirm and prompt answer at once as a dismissed box would, and stay so: the
// properties are fixed before any of its scripts run, and every window of its
// origin (its own inner frames included) gets the same.
void refuse_message_boxes(JSCContext* context) {
  JSCValue* done = jsc_context_evaluate(context,
                                        "(() => {"
                                        " const boxes = { alert() {}, confirm() { return false; },"
                                        " prompt() { return null; } };"
                                        " for (const name of Object.keys(boxes))"
                                        "  Object.defineProperty(window, name,"
                                        "   { value: boxes[name], writable: false, configurable: false, enumerable: true });"
                                        "})()",
                                        -1);
  if (done) g_object_unref(done);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
}

// Each new window object of an app-origin frame gets the invoke function,
// before any script of the page runs. Frames of any other origin get nothing.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  // The document's security origin, as the page itself sees it: an about:blank
  // or srcdoc frame the app made has the app's origin, a sandboxed one none.
  // A window opened by a page is no app window: the shell refuses its calls, and
  // its frames get no function to make them with.
  auto evaluate_string = [context](const char* script) {
    JSCValue* value = jsc_context_evaluate(context, script, -1);
    std::string text;
    if (value && jsc_value_is_string(value)) {
      char* got = jsc_value_to_string(value);
      text = got ? got : "";
      g_free(got);
    }
    if (value) g_object_unref(value);
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    return text;
  };
  if (evaluate_string("(() => { try { return window.origin; } catch (e) { return ''; } })()") != app_origin) {
    refuse_message_boxes(context);
    g_object_unref(context);
    return;
  }
  if (evaluate_string("(() => { try { return window.top.opener ? 'opened' : ''; } catch (e) { return 'opened'; } })()") !=
      "") {
    g_object_unref(context);
    return;
  }

  JSCValue* make_promise = jsc_context_evaluate(context,
                                                "(() => { const P = Promise; return () => {"
                                                " let resolve, reject;"
                                                " const promise = new P((a, b) => { resolve = a; reject = b; });"
                                                " return [promise, resolve, reject]; }; })()",
                                                -1);
  if (!make_promise || !jsc_value_is_function(make_promise)) {
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    if (make_promise) g_object_unref(make_promise);
    g_object_unref(context);
    return;
  }
  auto* binding = new Binding{webkit_web_page_get_id(page), webkit_frame_get_id(frame), app_origin, make_promise};
  JSCValue* function = jsc_value_new_function_variadic(context, "__ovInvoke", G_CALLBACK(invoke), binding,
                                                       free_binding, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, "__ovInvoke", static_cast<JSCValuePropertyFlags>(0), function);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* given,
                                                                                const GVariant* data) {
  auto* init = const_cast<GVariant*>(data);
  if (!init || !g_variant_is_of_type(init, G_VARIANT_TYPE(channel_message::init_type))) return;
  const char* origin = nullptr;
  g_variant_get(init, "(&s)", &origin);
  app_origin = origin;
  extension = given;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  watch_page_messages(given, origin);
}
