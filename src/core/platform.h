#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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
  // x and y are physical pixels (a remembered place), not logical ones.
  bool physical_position = false;
  // A window of fixed size (width by height), such as the sign-in window.
  bool resizable = true;
  bool centred = false;
  // Label of the window this one is kept above, when that window exists.
  std::string parent;
};

// A rectangle on the desktop, physical pixels unless said otherwise.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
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
  // What the suite asks of its windows, UI thread only. Until a window system
  // answers them, every answer is "unknown" (none) and focusing is not done.
  //
  // Un-minimizes and shows the window (failures ignored), then gives it the input
  // focus; only that last step's failure is an error.
  virtual Status focus(const std::string&) { return Error{"focusing windows is not available"}; }
  // None where the window system cannot say (or there is no such window).
  virtual std::vector<std::string> window_labels() { return {}; }
  virtual std::optional<std::vector<Rect>> monitors() { return std::nullopt; }
  virtual std::optional<Point> outer_position(const std::string&) { return std::nullopt; }  // physical pixels
  virtual std::optional<Size> content_size(const std::string&) { return std::nullopt; }     // physical pixels
  virtual std::optional<double> scale_factor(const std::string&) { return std::nullopt; }
  virtual std::optional<bool> is_maximized(const std::string&) { return std::nullopt; }
  virtual std::optional<bool> is_focused(const std::string&) { return std::nullopt; }
  virtual std::optional<std::string> title(const std::string&) { return std::nullopt; }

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

// One blocking HTTPS request.
struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with POST only. Not owned: the call blocks, so the caller's bytes outlive it.
  std::string_view body;
  // A longer answer body stops the transfer (see HttpResponse::body_too_long).
  std::size_t max_body = 10 * 1024 * 1024;
  // When set, the answer body goes here as it arrives instead of into
  // HttpResponse::body; false stops the transfer, an error.
  std::function<bool(std::string_view)> sink;
  // When set, told the bytes received so far and the length the answer gave
  // (0 when it gave none) as the body arrives.
  std::function<void(std::uint64_t received, std::uint64_t total)> progress;
};

struct HttpResponse {
  int status = 0;
  // The first value of each answer header, names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  // The body ran past the request's max_body: the transfer was stopped there and
  // `body` is empty. The status and headers are still the website's.
  bool body_too_long = false;
};

// Every HTTP status is an answer; only transport failures (no connection, TLS, the
// time limit, a broken body) are errors, as "network: " + the client's description.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// The desktop's secret service: at most one secret per service and account.
// Errors are `no_credential_store` when there is no store to talk to, else
// "credential store: " + the store's description.
inline constexpr const char* no_credential_store = "no credential store";
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when there is no entry.
  virtual Result<std::optional<std::string>> read(const std::string& service, const std::string& account) = 0;
  virtual Status write(const std::string& service, const std::string& account, const std::string& label,
                       const std::string& secret) = 0;
  // Removing a missing entry succeeds.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// Time, injected so that waits and deadlines can be tested without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual void sleep_for(std::chrono::seconds duration) = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
};
