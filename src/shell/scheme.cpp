#include "shell/scheme.h"

#include <thread>

#include <libsoup/soup.h>

namespace {

struct AppSchemeData {
  std::shared_ptr<States> states;
};

struct Finished {
  WebKitURISchemeRequest* request;
  protocol::Response response;
};

void finish_on_ui_thread(WebKitURISchemeRequest* request, protocol::Response response) {
  // Only ref and unref of the request are safe off the UI thread.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* done = static_cast<Finished*>(data);
        finish_scheme_request(done->request, done->response.status, done->response.headers,
                              std::move(done->response.body));
        return G_SOURCE_REMOVE;
      },
      new Finished{request, std::move(response)},
      [](gpointer data) {
        auto* done = static_cast<Finished*>(data);
        g_object_unref(done->request);
        delete done;
      });
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<AppSchemeData*>(data);
  protocol::Request call;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  call.method = method ? method : "GET";
  call.uri = webkit_uri_scheme_request_get_uri(request);
  call.headers = scheme_request_headers(request);

  std::shared_ptr<protocol::Site> site = scheme->states->get<protocol::Site>();
  g_object_ref(request);
  auto serve = [request, site, call = std::move(call)] {
    protocol::Response response;
    if (site)
      response = protocol::handle_request(*site, call);
    else
      response.status = 500;
    finish_on_ui_thread(request, std::move(response));
  };
  try {
    std::thread(serve).detach();
  } catch (const std::system_error&) {
    // No thread to be had: serve it here rather than leave the page waiting.
    serve();
  }
}

}  // namespace

void finish_scheme_request(WebKitURISchemeRequest* request, int status, const protocol::HeaderList& headers,
                           std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(out, name.c_str(), value.c_str());
    // WebKit takes a document's type from here, not from the header: without it
    // an address with no file extension would not show as a page.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, out);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

protocol::HeaderList scheme_request_headers(WebKitURISchemeRequest* request) {
  protocol::HeaderList list;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return list;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) list.emplace_back(name, value);
  return list;
}

void register_app_scheme(WebKitWebContext* context, std::shared_ptr<States> states) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(protocol::scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(protocol::scheme).c_str());
  webkit_web_context_register_uri_scheme(
      context, std::string(protocol::scheme).c_str(), on_app_request, new AppSchemeData{std::move(states)},
      [](gpointer data) { delete static_cast<AppSchemeData*>(data); });
}
