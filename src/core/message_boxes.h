#pragma once

#include <string>

// Native message dialogs, as the shell's own voice (not a page's alert).
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows a message with one OK button; not waited for. Any thread.
  virtual void inform(const std::string& title, const std::string& text) = 0;
  // Shows a question with two buttons and blocks the calling worker thread
  // (never the UI thread) until it is answered. True only for `accept`; closing
  // the dialog, or failing to show it, is false.
  virtual bool ask(const std::string& title, const std::string& text, const std::string& accept,
                   const std::string& reject) = 0;
  // Shows, or updates, the one window that tells how a long task goes: `text`
  // and a bar at `fraction` (0 to 1; below 0 when unknown). Any thread.
  virtual void progress(const std::string& title, const std::string& text, double fraction) {
    (void)title, (void)text, (void)fraction;
  }
  // Closes that window. Any thread.
  virtual void progress_done() {}
};
