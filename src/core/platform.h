#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

// What the subsystems ask of the desktop. The GTK/WebKitGTK shell implements these;
// unit tests implement them with fakes.

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 1440;  // inner size in logical pixels, whenever not maximized
  int height = 900;
  bool maximized = false;
  int min_width = 0;
  int min_height = 0;
  // Page-world start-up scripts for the top frame, run before any page script,
  // after the command channel's own entry point, in this order.
  std::vector<std::string> startup_scripts;
  // Whether the page may call commands. Only windows the shell prepares for the
  // app get the channel.
  bool command_channel = true;
  // Let page scripts open windows without a user gesture.
  bool script_windows = false;
  // The app window's page handlers: foreign addresses go to the default browser,
  // window.open of app pages makes placed popups, the document title becomes the
  // window title, downloads ask where to go.
  bool app_handlers = false;
  // Requested by a page for a popup; none keeps the default.
  std::optional<int> x;
  std::optional<int> y;
};

enum class WindowEvent { moved, resized, close_requested, destroyed, focused };
// Called on the UI thread with the window's label.
using WindowListener = std::function<void(const std::string& label, WindowEvent event)>;

class Windows {
 public:
  virtual ~Windows() = default;

  // Every window's events, from now on. UI thread.
  virtual void subscribe(WindowListener listener) = 0;

  // UI thread only.
  virtual Status create(const WindowSpec& spec) = 0;
  virtual bool exists(const std::string& label) = 0;
  virtual Result<bool> is_fullscreen(const std::string& label) = 0;
  virtual void set_fullscreen(const std::string& label, bool on) = 0;
  virtual void close(const std::string& label) = 0;
  // Un-minimizes the window and gives it the input focus; failures ignored.
  virtual void present(const std::string& label) = 0;

  // Any thread; carried to the UI thread, not waited for, failures ignored.
  virtual void evaluate_script(const std::string& label, std::string script) = 0;
};

// The native file choosers. `ask` blocks the calling worker thread (never the UI
// thread) until the person answers; none means cancelled or not shown.
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.dxf"
};

struct FileDialogRequest {
  enum class Kind { open, save, folder };
  Kind kind = Kind::open;
  std::string window;  // label of the window the dialog is modal to
  std::string title;
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> start_folder;
  std::optional<std::string> suggested_name;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::vector<std::string>> ask(const FileDialogRequest& request) = 0;
};

// Opens an address in the person's default browser (or mail, or phone app).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status open(const std::string& url) = 0;
};
