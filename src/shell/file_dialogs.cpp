/*
 * Shows GTK's native file chooser for the shell and sends every WebKit download through a Save
 * chooser. show runs on the UI thread and hands the chosen paths to a callback; ask wraps it for a
 * worker thread by posting the call to the default main context and blocking on a condition
 * variable. For downloads, a download-started handler first lets page_trust decide whether the
 * download may proceed and tags foreign ones with their site. It then answers decide-destination
 * by queuing a Save chooser, and once that closes it sets the destination or cancels.
 */
#include "shell/file_dialogs.h"

#include <condition_variable>
#include <mutex>

#include "shell/desktop_pages.h"
#include "shell/windows.h"

namespace {

using Answer = std::optional<std::vector<std::string>>;

// One open chooser: holds the reference from gtk_file_chooser_native_new until the response,
// together with the callback that receives the answer.
struct Showing {
  GtkFileChooserNative* chooser;
  std::function<void(Answer)> done;
};

// Only Accept yields paths; cancelling, closing, or accepting with no files all give an empty
// optional. done is moved out before the holder is freed, so the callback runs after the chooser
// and the Showing are gone.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* showing = static_cast<Showing*>(data);
  Answer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      // Each name is copied into the vector before its GLib string is freed.
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (!paths.empty()) answer = std::move(paths);
  }
  auto done = std::move(showing->done);
  g_object_unref(showing->chooser);
  delete showing;
  done(std::move(answer));
}

// A download with no view gets an empty label.
std::string window_label_of(GtkWindows& windows, WebKitWebView* view) { return view ? windows.label_of(view) : ""; }

}  // namespace

void GtkDialogs::show(const FileDialogRequest& request, std::function<void(Answer)> done) {
  ShellWindow* parent = windows_.find(request.window);
  GtkFileChooserAction action = request.kind == FileDialogRequest::Kind::save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.kind == FileDialogRequest::Kind::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      request.title.c_str(), parent ? parent->window : nullptr, action, nullptr, nullptr);
  GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(as_chooser, request.multiple);
  // Only local files, so every answer can be given as a plain file name.
  gtk_file_chooser_set_local_only(as_chooser, TRUE);
  for (const FileFilter& filter : request.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& pattern : filter.patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    gtk_file_chooser_add_filter(as_chooser, gtk_filter);  // takes the floating reference
  }
  // For Save, GTK asks before replacing an existing file; the download code relies on that when it
  // allows overwriting.
  if (request.kind == FileDialogRequest::Kind::save) gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
  if (request.start_folder) gtk_file_chooser_set_current_folder(as_chooser, request.start_folder->c_str());
  if (request.suggested_name) {
    // The chooser's name field takes text: a name that is not valid UTF-8 is shown repaired.
    gchar* name = g_utf8_make_valid(request.suggested_name->c_str(), static_cast<gssize>(request.suggested_name->size()));
    gtk_file_chooser_set_current_name(as_chooser, name);
    g_free(name);
  }
  auto* showing = new Showing{chooser, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), showing);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Called from a worker thread; blocks until the chooser on the UI thread closes.
std::optional<std::vector<std::string>> GtkDialogs::ask(const FileDialogRequest& request) {
  struct Wait {
    GtkDialogs* self;
    FileDialogRequest request;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    Answer answer;
  };
  auto wait = std::make_shared<Wait>();
  wait->self = this;
  // The request is copied in, so the UI-thread closure reads its own copy.
  wait->request = request;
  // A heap-held shared_ptr carries the Wait into the main context. The destroy notify deletes this
  // holder once the source has run, while the done callback keeps its own copy until the answer
  // arrives.
  auto* held = new std::shared_ptr<Wait>(wait);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::shared_ptr<Wait> w = *static_cast<std::shared_ptr<Wait>*>(data);
        w->self->show(w->request, [w](Answer answer) {
          std::lock_guard lock(w->mutex);
          w->answer = std::move(answer);
          w->done = true;
          w->answered.notify_all();
        });
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Wait>*>(data); });
  std::unique_lock lock(wait->mutex);
  // The predicate covers a spurious wakeup and an answer that arrives before the wait begins.
  wait->answered.wait(lock, [&] { return wait->done; });
  return std::move(wait->answer);
}

namespace {

struct DownloadHandling {
  GtkDialogs& dialogs;
  GtkWindows& windows;
  std::function<void(const std::string&)> granted;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer user_data) {
  auto* handling = static_cast<DownloadHandling*>(user_data);
  FileDialogRequest request;
  request.kind = FileDialogRequest::Kind::save;
  const char* site = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "orvane-site"));
  // A file foreign content offers says where it comes from.
  request.title = site ? std::string("Save a file from ") + site : std::string("Save");
  request.window = window_label_of(handling->windows, webkit_download_get_web_view(download));
  std::string proposed = suggested ? suggested : "";
  gchar* base = g_path_get_basename(proposed.empty() ? "download" : proposed.c_str());
  request.suggested_name = base;
  g_free(base);
  gchar* folder = g_path_get_dirname(proposed.c_str());
  if (g_path_is_absolute(proposed.c_str()) && folder && *folder) request.start_folder = folder;
  g_free(folder);
  if (!request.start_folder) request.start_folder = download_folder();

  // The chooser waits its turn on the idle queue; the download waits for its answer.
  struct Queued {
    DownloadHandling* handling;
    WebKitDownload* download;
    FileDialogRequest request;
  };
  // Keeps the download alive until the chooser answers; the unref in the callback balances this.
  g_object_ref(download);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* queued = static_cast<Queued*>(data);
        DownloadHandling* h = queued->handling;
        WebKitDownload* d = queued->download;
        // show reads the request only during the call, so Queued is freed right after; the
        // callback captures only the handling and the download.
        h->dialogs.show(queued->request, [h, d](Answer answer) {
          if (!answer || answer->empty()) {
            webkit_download_cancel(d);
          } else {
            // Only the first path counts, and granted hears of it before WebKit is given the
            // destination.
            const std::string& path = answer->front();
            h->granted(path);
            gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            if (uri) {
              webkit_download_set_allow_overwrite(d, TRUE);  // the chooser asked already
              webkit_download_set_destination(d, uri);
              g_free(uri);
            } else {
              // A path that cannot become a file URI cancels the download instead of leaving it
              // waiting.
              webkit_download_cancel(d);
            }
          }
          g_object_unref(d);
        });
        delete queued;
        return G_SOURCE_REMOVE;
      },
      new Queued{handling, download, std::move(request)}, nullptr);
  return TRUE;
}

// Runs before any destination is asked for. A download that page_trust refuses is cancelled here
// and never reaches a chooser. One from a foreign requester is tagged with the site that the Save
// title names, and the tag is freed with the download.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri ? uri : "";
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  // The Referer header, when present, is the referrer given to asked_for and to download_site.
  std::optional<std::string> referrer = referer ? std::optional<std::string>(referer) : std::nullopt;
  AskedFacts facts = asked_for(webkit_download_get_web_view(download), url, referrer);
  if (!page_trust::decide_download(page_trust::Move{url, facts.requester, facts.gesture}).proceed) {
    webkit_download_cancel(download);
    return;
  }
  if (facts.requester == page_trust::Requester::foreign)
    g_object_set_data_full(G_OBJECT(download), "orvane-site", g_strdup(page_trust::download_site(referrer, url).c_str()),
                           g_free);
  // Every download that passes the check shares the same DownloadHandling.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

}  // namespace

// The DownloadHandling is freed by the closure's destroy notify when the handler is disconnected
// or the context is finalised. The handlers connected to each download hold its pointer without
// owning it.
void handle_downloads(WebKitWebContext* context, GtkDialogs& dialogs, GtkWindows& windows,
                      std::function<void(const std::string&)> granted) {
  auto* handling = new DownloadHandling{dialogs, windows, std::move(granted)};
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started), handling,
                        [](gpointer data, GClosure*) { delete static_cast<DownloadHandling*>(data); },
                        GConnectFlags(0));
}
