#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "core/commands.h"

class GtkWindows;

// The command channel between pages and the command table. JSON calls arrive as
// script messages from the channel's own script world; raw bodies and byte
// answers as POSTs to the orvane-ipc scheme. Every call carries the label of the
// window that made it, and only the shell's app windows showing an app page may
// call at all.
class Channel {
 public:
  Channel(GtkWindows& windows, const CommandTable& table);
  ~Channel();

  // Gives a new window's content manager the channel: the relay world, its
  // message handler and the page's invoke entry point. Call before any other
  // start-up script is added, so the entry point runs first.
  void attach(WebKitUserContentManager* manager, const std::string& label);

  void register_scheme(WebKitWebContext* context);

  using Done = std::function<void(CommandAnswer)>;
  // UI thread. `done` runs on the UI thread, once.
  void run(CommandRequest request, Done done);

  // Empty when the window may call; the refusal otherwise.
  std::string refusal(const std::string& label);

 private:
  GtkWindows& windows_;
  const CommandTable& table_;
  GThreadPool* pool_;
  std::string page_script_;
};

inline constexpr const char* channel_scheme = "orvane-ipc";
