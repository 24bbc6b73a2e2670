#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "core/commands.h"

class GtkWindows;

// The command channel between pages and the command table. JSON calls arrive as
// script messages from the channel's own script world; raw bodies and byte
// answers as POSTs to the orvane-ipc scheme. Every call is tied to the window that
// made it, and only the shell's app windows showing an app page may call at all.
//
// What names the window: on the JSON path, a key the shell hands the channel's
// script world of that one view after each load (a page's popups share the
// world's scripts and content manager, but not the values evaluated into one
// view); on the byte path, the view WebKit names for the request.
class Channel {
 public:
  Channel(GtkWindows& windows, const CommandTable& table);
  ~Channel();

  // Gives a new window's content manager the channel: the relay world, its
  // message handler and the page's invoke entry point. Call before any other
  // start-up script is added, so the entry point runs first.
  void attach(WebKitUserContentManager* manager);

  // After each load commit in any view the shell made: a fresh key for an app
  // window showing an app page, a refusal for everything else.
  void hand_key(WebKitWebView* view);

  // The label of the window holding `key`; empty when none does.
  std::string label_for_key(std::string_view key);

  void register_scheme(WebKitWebContext* context);

  using Done = std::function<void(CommandAnswer)>;
  // UI thread. `done` runs on the UI thread, once.
  void run(CommandRequest request, Done done);

  // Empty when the window may call; the refusal otherwise.
  std::string refusal(const std::string& label);

  // Runs `job` on a worker; `done` runs on the UI thread, once.
  void run_job(Job job, Done done);

  // The rest of a byte answer that goes in pieces, kept between the page's
  // asks for the next piece. UI thread.
  struct Reading {
    std::string label;  // only this window may ask for it
    std::shared_ptr<ByteSource> source;
    std::uint64_t offset;  // of the next piece
  };
  // The id the page asks for the next piece with.
  std::uint64_t keep_reading(Reading reading);
  // The reading, now no longer kept, if `label` may have it.
  std::optional<Reading> take_reading(std::uint64_t id, const std::string& label);

 private:
  struct KeptReading {
    Reading reading;
    std::int64_t kept_at;  // monotonic microseconds
  };
  std::map<std::uint64_t, KeptReading> readings_;
  std::uint64_t next_reading_ = 1;

  GtkWindows& windows_;
  const CommandTable& table_;
  GThreadPool* pool_;
  std::string page_script_;
};

inline constexpr const char* channel_scheme = "orvane-ipc";
inline constexpr const char* relay_world = "orvane-channel";
