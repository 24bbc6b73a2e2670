#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The saved frame of the main window, kept in `.window-state.json` in the
// application configuration folder as a small JSON object keyed by label.
struct WindowFrame {
  int x = 0;
  int y = 0;
  int width = 0;   // inner size, logical pixels, while not maximized
  int height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

inline constexpr const char* window_state_file = ".window-state.json";

// None when the file cannot be read or parsed, or has no usable entry for `label`.
std::optional<WindowFrame> read_window_frame(const std::filesystem::path& file, const std::string& label);

// Writes the file whole, with the one entry; failures are ignored.
void write_window_frame(const std::filesystem::path& file, const std::string& label, const WindowFrame& frame);

// Moves and resizes come in bursts: each one restarts a 700 ms wait, and only the
// last of a burst saves.
class DebouncedSave {
 public:
  using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  static constexpr std::chrono::milliseconds delay{700};

  DebouncedSave(Scheduler schedule, std::function<void()> save)
      : schedule_(std::move(schedule)), save_(std::move(save)) {}

  void on_move_or_resize();

 private:
  std::atomic<std::uint64_t> counter_{0};
  Scheduler schedule_;
  std::function<void()> save_;
};
