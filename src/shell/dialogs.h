#pragma once

#include <functional>

#include <webkit2/webkit2.h>

#include <mutex>
#include <string>

enum class LeavePage { asked, stayed, left };

// window.alert, window.confirm and a page's beforeunload question as native
// message boxes, modal to the window; `on_leave` hears of the last.
void connect_script_dialogs(WebKitWebView* view, std::function<void(LeavePage)> on_leave = {});

#include "core/message_boxes.h"

class GtkWindows;

// The shell's own message boxes, modal to the main window when there is one.
class GtkMessageBoxes final : public MessageBoxes {
 public:
  explicit GtkMessageBoxes(GtkWindows& windows) : windows_(windows) {}
  void inform(const std::string& title, const std::string& text) override;
  bool ask(const std::string& title, const std::string& text, const std::string& accept,
           const std::string& reject) override;
  void progress(const std::string& title, const std::string& text, double fraction) override;
  void progress_done() override;

 private:
  GtkWindows& windows_;
  // UI thread only.
  GtkWidget* progress_window_ = nullptr;
  GtkWidget* progress_label_ = nullptr;
  GtkWidget* progress_bar_ = nullptr;
  // The last step shown, so that a fast download does not flood the main loop.
  std::mutex shown_mutex_;
  std::string shown_text_;
  int shown_step_ = -2;
};
