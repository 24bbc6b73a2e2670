// The floor the shell is measured against: one GtkWindow, one WebKitWebView, a
// page served by a custom scheme, and nothing of the shell.
//
//   bench-bare-window [--sandbox] MODE PAGE
//
//   --sandbox: the web processes run in WebKit's own sandbox (bubblewrap), as
//   the shell's do; without it they run as WebKit starts them by default.
//
//   bench-bare-window startup PAGE   shows PAGE (a file) as bare://localhost/index.html
//   bench-bare-window channel PAGE   the same, plus the cheapest native paths the
//                                     channel bench compares against:
//     - a script-message handler with reply, "bench", in the page world;
//     - bare-ipc://localhost/sink: a POST body read whole, answered with its size;
//     - bare-ipc://localhost/source?size=N: N bytes as the response.
//   bench-bare-window windows PAGE   the same page, plus a page-world message
//                                     handler "open" that opens one more window
//                                     (a view of its own, maximized 1440×900) on
//                                     index.html?n=MESSAGE
//   bench-bare-window windows-related PAGE   the same, each new view made as a
//                                     related view of the first, so all of them
//                                     share its web process
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

constexpr const char* page_scheme = "bare";
constexpr const char* ipc_scheme = "bare-ipc";
constexpr const char* page_origin = "bare://localhost";

GBytes* page_bytes = nullptr;

void finish(WebKitURISchemeRequest* request, GBytes* body, const char* content_type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content-type setter gives no header a page can read; cross-scheme
  // fetches need the CORS header.
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  finish(request, page_bytes, "text/html; charset=utf-8");
}

// Reads a POST body whole into one buffer, sized by the page's x-bench-size
// header, so the bytes are copied once: the cheapest way to have them in native
// memory. The buffer grows if the header undersold the body.
struct BodyRead {
  WebKitURISchemeRequest* request;
  GInputStream* body;
  std::string bytes;
  gsize filled;
};

void read_more(BodyRead* read);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<BodyRead*>(data);
  gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  if (got > 0) {
    read->filled += static_cast<gsize>(got);
    read_more(read);
    return;
  }
  read->bytes.resize(read->filled);
  // The size goes back so the page can tell the body arrived whole.
  std::string text = std::to_string(read->bytes.size());
  GBytes* answer = g_bytes_new(text.data(), text.size());
  finish(read->request, answer, "application/json");
  g_bytes_unref(answer);
  g_object_unref(read->body);
  g_object_unref(read->request);
  delete read;
}

void read_more(BodyRead* read) {
  if (read->filled == read->bytes.size()) read->bytes.resize(std::max<gsize>(read->bytes.size() * 2, 1 << 20));
  g_input_stream_read_async(read->body, read->bytes.data() + read->filled, read->bytes.size() - read->filled,
                            G_PRIORITY_DEFAULT, nullptr, on_read, read);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && std::string_view(path) == "/sink") {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) body = g_memory_input_stream_new();
    auto* read = new BodyRead{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), body, {}, 0};
    // One byte past the announced size, so the read that finds the end needs no
    // new room.
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (const char* size = headers ? soup_message_headers_get_one(headers, "x-bench-size") : nullptr)
      read->bytes.resize(std::min<gsize>(g_ascii_strtoull(size, nullptr, 10), gsize{1} << 32) + 1);
    read_more(read);
    return;
  }
  // get_path drops the query; the size is read from the URI itself.
  gsize size = 0;
  if (auto at = uri.find("size="); at != std::string_view::npos)
    size = std::strtoull(std::string(uri.substr(at + 5)).c_str(), nullptr, 10);
  // Fresh bytes each time, as a native source producing data would have.
  auto* data = static_cast<char*>(g_malloc(size ? size : 1));
  std::memset(data, 'x', size);
  GBytes* body = g_bytes_new_take(data, size);
  finish(request, body, "application/octet-stream");
  g_bytes_unref(body);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "0{\"ok\":true}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

struct Opener {
  WebKitWebContext* context;
  WebKitWebView* first;
  bool related;
};

// A window as the shell opens an app window on a first run: 1440×900, maximized.
GtkWidget* show_in_window(WebKitWebView* view, const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_window_maximize(GTK_WINDOW(window));
  return window;
}

void on_open_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* opener = static_cast<Opener*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  gchar* n = jsc_value_to_string(value);
  std::string uri = std::string("bare://localhost/index.html?n=") + n;
  g_free(n);
  WebKitWebView* view;
  if (opener->related) {
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener->first));
  } else {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", opener->context, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
  }
  GtkWidget* window = show_in_window(view, "bench-bare-window");
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);
}

gboolean on_terminate(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sandbox = argc > 1 && std::string_view(argv[1]) == "--sandbox";
  if (sandbox) {
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "startup" && mode != "channel" && mode != "windows" && mode != "windows-related") {
    std::fprintf(stderr, "usage: %s [--sandbox] startup|channel|windows|windows-related PAGE.html\n", argv[0]);
    return 2;
  }
  const bool channel = mode == "channel";
  const bool windows = mode == "windows" || mode == "windows-related";
  gchar* page = nullptr;
  gsize page_size = 0;
  if (!g_file_get_contents(argv[2], &page, &page_size, nullptr)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  page_bytes = g_bytes_new_take(page, page_size);

  // As the shell does: the DMA-BUF renderer only costs time and memory here.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }

  // Website data of its own, removed at exit, so each run starts cold.
  gchar* temp = g_dir_make_tmp("bench-bare-XXXXXX", nullptr);
  if (!temp) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  std::string base_data = std::string(temp) + "/data";
  std::string base_cache = std::string(temp) + "/cache";
  auto* data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                        base_data.c_str(), "base-cache-directory",
                                                        base_cache.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {page_scheme, ipc_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, page_scheme, on_page_request, nullptr, nullptr);
  if (channel) webkit_web_context_register_uri_scheme(context, ipc_scheme, on_ipc_request, nullptr, nullptr);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (channel) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::bench", G_CALLBACK(on_script_message), nullptr);
  }
  Opener opener{context, nullptr, mode == "windows-related"};
  if (windows) {
    g_signal_connect(manager, "script-message-received::open", G_CALLBACK(on_open_message), &opener);
    webkit_user_content_manager_register_script_message_handler(manager, "open");
  }
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  opener.first = view;

  // The shell's main window on a first run: 1440×900, maximized.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bench-bare-window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, on_terminate, nullptr);
  g_unix_signal_add(SIGINT, on_terminate, nullptr);
  gtk_window_maximize(GTK_WINDOW(window));

  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();

  g_object_unref(context);
  g_bytes_unref(page_bytes);
  std::error_code ec;
  std::filesystem::remove_all(temp, ec);
  g_free(temp);
  return 0;
}
