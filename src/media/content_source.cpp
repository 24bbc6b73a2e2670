// A GStreamer source for orvane://localhost/ addresses, loaded into WebKit's
// web process (the shell points GST_PLUGIN_PATH here), so that <video> and
// <audio> play the app's files: WebKit's own source element takes http, https
// and blob only. It reads the file named by the address inside the content
// folder the shell passes in ORVANE_DESKTOP_MEDIA_ROOT, resolved by the
// content protocol's rules, from disk as the player asks: seekable, and never
// the whole file in memory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include "protocol/content_path.h"

namespace {

// Matched without regard to case by request_path, and its final slash becomes the first character
// of the request path.
constexpr std::string_view address_start = "orvane://localhost/";

// The element's instance. parent must stay the first member, because CONTENT_SRC casts the
// instance pointer straight to this struct.
struct ContentSrc {
  GstBaseSrc parent;
  // Owned copy of the address last accepted by uri_set. It is freed in uri_set and in finalize,
  // and stays null until an address is set.
  gchar* uri;
  // Holds -1 whenever no file is open. start opens it, stop and finalize close it, and get_size
  // refuses while it is -1.
  int fd;
  // The file's length as fstat reported it when start ran.
  guint64 size;
};

struct ContentSrcClass {
  GstBaseSrcClass parent_class;
};

GType content_src_get_type();
void uri_handler_init(gpointer iface, gpointer);

#define CONTENT_SRC(object) (reinterpret_cast<ContentSrc*>(object))

G_DEFINE_TYPE_WITH_CODE(ContentSrc, content_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, uri_handler_init))

GstStaticPadTemplate source_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// The request path of an app address: after the host, before any query.
std::optional<std::string> request_path(const char* uri) {
  if (!uri) return std::nullopt;
  std::string_view text(uri);
  if (text.size() < address_start.size() ||
      g_ascii_strncasecmp(text.data(), address_start.data(), address_start.size()) != 0)
    return std::nullopt;
  // Removing one character less than the prefix keeps its final slash, so the result starts with
  // '/'.
  text.remove_prefix(address_start.size() - 1);
  return std::string(text.substr(0, text.find_first_of("?#")));
}

gboolean content_src_start(GstBaseSrc* base) {
  ContentSrc* self = CONTENT_SRC(base);
  const char* root = g_getenv("ORVANE_DESKTOP_MEDIA_ROOT");
  std::optional<std::string> path = request_path(self->uri);
  std::optional<std::filesystem::path> file;
  // A missing or empty root, or an address that request_path rejects, ends in the same not-found
  // error as a path that resolves to nothing.
  if (root && *root && path) file = protocol::resolve_content_path(root, *path);
  if (!file) {
    GST_ELEMENT_ERROR(base, RESOURCE, NOT_FOUND, ("Not found"), ("%s", self->uri ? self->uri : "(no address)"));
    return FALSE;
  }
  // O_NONBLOCK keeps the open from hanging if the resolved name has since become a FIFO. fstat
  // then admits only a regular file.
  self->fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (self->fd < 0 || ::fstat(self->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    GST_ELEMENT_ERROR(base, RESOURCE, OPEN_READ, ("Could not read the file"), ("%s", g_strerror(errno)));
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    return FALSE;
  }
  // Fixed here: get_size reports this value until the next start.
  self->size = static_cast<guint64>(info.st_size);
  return TRUE;
}

gboolean content_src_stop(GstBaseSrc* base) {
  ContentSrc* self = CONTENT_SRC(base);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

gboolean content_src_get_size(GstBaseSrc* base, guint64* size) {
  ContentSrc* self = CONTENT_SRC(base);
  if (self->fd < 0) return FALSE;
  *size = self->size;
  return TRUE;
}

// pread takes an explicit offset, so any position can be read without moving a shared file
// position.
gboolean content_src_is_seekable(GstBaseSrc*) { return TRUE; }

GstFlowReturn content_src_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) {
  ContentSrc* self = CONTENT_SRC(base);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  gsize done = 0;
  while (done < length) {
    // Reads straight into the mapped buffer at offset + done. Short reads loop until length bytes
    // have arrived or the file ends.
    const ssize_t n = ::pread(self->fd, map.data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      gst_buffer_unmap(buffer, &map);
      GST_ELEMENT_ERROR(base, RESOURCE, READ, ("Could not read the file"), ("%s", g_strerror(errno)));
      return GST_FLOW_ERROR;
    }
    if (n == 0) break;  // the end, or a file that became shorter
    done += static_cast<gsize>(n);
  }
  gst_buffer_unmap(buffer, &map);
  // Nothing at all at the offset means the stream is over. A partial read is sent shrunk to what
  // was read: asking for 4096 bytes with 1000 left gives a 1000-byte buffer.
  if (done == 0 && length > 0) return GST_FLOW_EOS;
  gst_buffer_resize(buffer, 0, static_cast<gssize>(done));
  return GST_FLOW_OK;
}

// Closes a descriptor that is still open, for an element dropped without stop.
void content_src_finalize(GObject* object) {
  ContentSrc* self = CONTENT_SRC(object);
  if (self->fd >= 0) ::close(self->fd);
  g_free(self->uri);
  G_OBJECT_CLASS(content_src_parent_class)->finalize(object);
}

void content_src_class_init(ContentSrcClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = content_src_finalize;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &source_template);
  gst_element_class_set_static_metadata(element, "Orvane app content source", "Source/File",
                                        "Reads orvane://localhost/ addresses from the app's content folder",
                                        "Orvane");
  GstBaseSrcClass* source = GST_BASE_SRC_CLASS(klass);
  source->start = content_src_start;
  source->stop = content_src_stop;
  source->get_size = content_src_get_size;
  source->is_seekable = content_src_is_seekable;
  source->fill = content_src_fill;
}

// fd starts at -1, so stop, get_size and finalize see no file before start.
void content_src_init(ContentSrc* self) {
  self->uri = nullptr;
  self->fd = -1;
  self->size = 0;
}

GstURIType uri_type(GType) { return GST_URI_SRC; }

// The one scheme this handler claims. The array must end with null.
const gchar* const* uri_protocols(GType) {
  static const gchar* const protocols[] = {"orvane", nullptr};
  return protocols;
}

gchar* uri_get(GstURIHandler* handler) { return g_strdup(CONTENT_SRC(handler)->uri); }

gboolean uri_set(GstURIHandler* handler, const gchar* uri, GError** error) {
  // Only addresses that request_path accepts are taken. On refusal the previous address stays.
  if (!request_path(uri)) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "not an app address: %s", uri ? uri : "(none)");
    return FALSE;
  }
  ContentSrc* self = CONTENT_SRC(handler);
  g_free(self->uri);
  self->uri = g_strdup(uri);
  return TRUE;
}

void uri_handler_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = uri_type;
  handler->get_protocols = uri_protocols;
  handler->get_uri = uri_get;
  handler->set_uri = uri_set;
}

gboolean plugin_init(GstPlugin* plugin) {
  // Primary rank lets GStreamer prefer this element when it looks for a source for an orvane
  // address.
  return gst_element_register(plugin, "orvanecontentsrc", GST_RANK_PRIMARY, content_src_get_type());
}

}  // namespace

#define PACKAGE "orvane-desktop"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, orvanecontent, "The Orvane shell's app content for media",
                  plugin_init, "1.0", "Proprietary", "orvane-desktop", "orvane")
