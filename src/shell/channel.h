#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "core/commands.h"

class GtkWindows;

// The command channel between pages and the command table. The shell's own
// web-process extension gives app-origin frames their invoke function; a call
// arrives as a user message on the very view whose page sent it, and only the
// shell's channel windows showing an app page get an answer. Byte bodies and
// byte answers travel on a stream socket handed over with the message, read and
// written as they go, so neither side holds a second copy of them.
class Channel {
 public:
  Channel(GtkWindows& windows, const CommandTable& table);
  ~Channel();

  // Before the context starts its first web process, once its sandbox is
  // decided: where the extension is (in the sandbox too), and what it is told.
  void prepare_context(WebKitWebContext* context, const std::optional<std::filesystem::path>& resources);

  // Gives a new window's content manager the channel's start-up script. Call
  // before any other start-up script is added, so it runs first.
  void attach(WebKitUserContentManager* manager);

  // Every view the shell makes: its page's calls are answered (or refused) here.
  void attach_view(WebKitWebView* view);

  using Done = std::function<void(CommandAnswer)>;
  // UI thread. `done` runs on the UI thread, once.
  void run(CommandRequest request, Done done);

  // Answers the page's call `message` (UI thread); a byte answer goes on a
  // stream socket, written on a worker as the page reads it.
  void reply(WebKitUserMessage* message, CommandAnswer answer);

  // Empty when the window may call; the refusal otherwise.
  std::string refusal(const std::string& label);

 private:
  GtkWindows& windows_;
  const CommandTable& table_;
  GThreadPool* pool_;
};

// The folder of the web-process extension, below the program's resources.
inline constexpr const char* web_extension_folder = "webext";
