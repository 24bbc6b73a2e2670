#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/folders.h"
#include "core/platform.h"
#include "core/result.h"
#include "core/state.h"
#include "updates/updates.h"

inline constexpr int main_width = 1440;
inline constexpr int main_height = 900;

// What start-up reads first, before any window or web process exists: the
// content folder and the configuration beside it. Enough to start the main
// window's page while the rest of set-up runs.
struct EarlyConfig {
  std::filesystem::path content;
  std::shared_ptr<ShellConfig> config;
};
EarlyConfig read_early_config(const std::optional<std::filesystem::path>& resource_folder, const EnvLookup& env);

// The main window as set-up opens it: label, address, title, size, maximized
// unless its frame was saved, the app window recipe's scripts and handlers.
WindowSpec main_window_spec(const ShellConfig& config, const std::optional<std::filesystem::path>& config_folder);

struct StartupContext {
  std::optional<std::filesystem::path> resource_folder;
  EnvLookup env;
  std::vector<std::string> args;  // after the program name
  std::string working_folder;  // empty when it cannot be known
  Folders folders;
  UrlOpener* opener = nullptr;  // the shell's, for the sign-in; lives as long as the shell
  // The running program's version, and the update facility with the boxes its
  // checks show. Without boxes the build has no updates.
  std::string version;
  UpdateFacilityMaker update_facility;
  MessageBoxes* message_boxes = nullptr;
  std::chrono::milliseconds update_delay = automatic_check_delay;
  // Read already (and the main window's page started from it): set-up reads
  // nothing twice.
  std::optional<EarlyConfig> early;
};

// Runs once on the UI thread before the event loop: finds the content, reads the
// configuration, registers the shared state and opens the main window. Only the
// main window can fail it.
Status run_setup(const StartupContext& context, States& states, Windows& windows);
