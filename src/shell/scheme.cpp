#include "shell/scheme.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <libsoup/soup.h>

// A part of an open file as a stream: read from disk as WebKit pulls it (on
// GIO's worker threads), never more than the part's length, and an error if
// the file has become shorter meanwhile.
G_DECLARE_FINAL_TYPE(OrvaneSliceStream, orvane_slice_stream, ORVANE, SLICE_STREAM, GInputStream)

struct _OrvaneSliceStream {
  GInputStream parent_instance;
  // Owned by the stream: set once by slice_stream_new and deleted at finalize, so it stays valid
  // for every read.
  protocol::FileSlice* slice;
  // Bytes already handed out, counted from slice.offset; it never goes past slice.length because
  // each read asks for at most what is left.
  std::uint64_t sent;
};

G_DEFINE_TYPE(OrvaneSliceStream, orvane_slice_stream, G_TYPE_INPUT_STREAM)

namespace {

gssize slice_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = ORVANE_SLICE_STREAM(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  const protocol::FileSlice& slice = *self->slice;
  // For example, a length of 10000 with 7000 bytes sent leaves 3000.
  const std::uint64_t left = slice.length - self->sent;
  // Returning 0 tells GIO the stream has ended.
  if (left == 0 || count == 0) return 0;
  // For example, 8192 bytes asked for with 3000 left reads only 3000, so the stream never gives
  // more than the slice holds.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, left));
  ssize_t n;
  do {
    // pread names its own offset and does not move the descriptor's shared position, so no seek
    // has to be kept in order between reads.
    n = ::pread(slice.file->fd(), buffer, want, static_cast<off_t>(slice.offset + self->sent));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int code = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
    return -1;
  }
  // End of file before the slice's length was reached would otherwise look like a complete but
  // short body.
  if (n == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file became shorter while it was sent");
    return -1;
  }
  self->sent += static_cast<std::uint64_t>(n);
  return n;
}

// Nothing is released here: the slice, and its file with it, goes only when the stream is
// finalized.
gboolean slice_stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

}  // namespace

static void orvane_slice_stream_finalize(GObject* object) {
  // The slice is still null if the stream was never given one; deleting null does nothing.
  delete ORVANE_SLICE_STREAM(object)->slice;
  G_OBJECT_CLASS(orvane_slice_stream_parent_class)->finalize(object);
}

static void orvane_slice_stream_class_init(OrvaneSliceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvane_slice_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = slice_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = slice_stream_close;
}

static void orvane_slice_stream_init(OrvaneSliceStream* self) {
  self->slice = nullptr;
  self->sent = 0;
}

namespace {

#define ORVANE_TYPE_SLICE_STREAM (orvane_slice_stream_get_type())

// The slice is moved to the heap, where the stream owns it.
GInputStream* slice_stream_new(protocol::FileSlice slice) {
  auto* stream = ORVANE_SLICE_STREAM(g_object_new(ORVANE_TYPE_SLICE_STREAM, nullptr));
  stream->slice = new protocol::FileSlice(std::move(slice));
  return G_INPUT_STREAM(stream);
}

void finish_with_stream(WebKitURISchemeRequest* request, int status, const protocol::HeaderList& headers,
                        GInputStream* stream, std::uint64_t length) {
  // The length given here is the exact size of the body the stream will yield.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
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
}

struct AppSchemeData {
  std::shared_ptr<States> states;
};

struct Finished {
  WebKitURISchemeRequest* request;
  protocol::Response response;
};

// Whether the answer is delivered or dropped, the destroy notify releases the reference taken in
// on_app_request and frees the holder.
void finish_on_ui_thread(WebKitURISchemeRequest* request, protocol::Response response) {
  // Only ref and unref of the request are safe off the UI thread.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* done = static_cast<Finished*>(data);
        protocol::Response& answer = done->response;
        if (answer.file) {
          // The length is read before the slice is moved into the stream.
          const std::uint64_t length = answer.file->length;
          GInputStream* stream = slice_stream_new(std::move(*answer.file));
          finish_with_stream(done->request, answer.status, answer.headers, stream, length);
          g_object_unref(stream);
        } else {
          finish_scheme_request(done->request, answer.status, answer.headers, std::move(answer.body));
        }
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
  // A request that reports no method is treated as GET.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  call.method = method ? method : "GET";
  call.uri = webkit_uri_scheme_request_get_uri(request);
  call.headers = scheme_request_headers(request);

  // The Site is read once, here on the UI thread. If there is none, the thread answers 500.
  std::shared_ptr<protocol::Site> site = scheme->states->get<protocol::Site>();
  // This reference keeps the request alive across the worker thread; the destroy notify in
  // finish_on_ui_thread drops it.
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
  // The body goes to the heap so the GBytes can use its buffer without copying it. The free
  // function deletes the string once the last reference to the bytes is gone.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with_stream(request, status, headers, stream, g_bytes_get_size(bytes));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

protocol::HeaderList scheme_request_headers(WebKitURISchemeRequest* request) {
  protocol::HeaderList list;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // With no headers to read, the result is an empty list.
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
  // The scheme is registered as secure and as CORS-enabled before its handler is added.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(protocol::scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(protocol::scheme).c_str());
  // The AppSchemeData, and with it the shared States, is deleted by the destroy notify.
  webkit_web_context_register_uri_scheme(
      context, std::string(protocol::scheme).c_str(), on_app_request, new AppSchemeData{std::move(states)},
      [](gpointer data) { delete static_cast<AppSchemeData*>(data); });
}
