#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "core/platform.h"

class GtkWindows;

// GTK's own file choosers, modal to the window that asked. Asked from a worker
// thread; the chooser itself lives on the UI thread.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkWindows& windows) : windows_(windows) {}
  std::optional<std::vector<std::string>> ask(const FileDialogRequest& request) override;

  // UI thread: shows the chooser and calls `done` with the answer when it closes.
  void show(const FileDialogRequest& request, std::function<void(std::optional<std::vector<std::string>>)> done);

 private:
  GtkWindows& windows_;
};

// Every download asks the person where it goes with a "Save" chooser; the chosen
// file is handed to `granted` before the download proceeds. Cancel cancels it.
void handle_downloads(WebKitWebContext* context, GtkDialogs& dialogs, GtkWindows& windows,
                      std::function<void(const std::string&)> granted);
