#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/commands.h"
#include "core/message_boxes.h"
#include "core/result.h"
#include "core/state.h"

// shell.json's `updates` object.
struct UpdateConfig {
  std::string endpoint;
  std::string pubkey;
  bool auto_check = false;  // `auto`
};

// None when there is no `updates` object, or a member has the wrong type.
std::optional<UpdateConfig> update_config_of(const std::optional<nlohmann::json>& updates);

// updates.json: the person's choice for automatic checks. None for a missing or
// unreadable file, text that is not a JSON object, an `auto` that is null, of
// another type or given twice.
std::optional<bool> read_prefs(const std::filesystem::path& file);
std::string prefs_text(bool on);

// What a feed offers.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
};

// Feed, download, signature test, install and restart. Errors are the
// facility's descriptions, without a code.
class UpdateFacility {
 public:
  virtual ~UpdateFacility() = default;
  // None when nothing newer than the running version is offered.
  virtual Result<std::optional<UpdateOffer>> check() = 0;
  // Downloads the package, tests its signature and puts it in place of the
  // running program. Until it succeeds, nothing installed has changed.
  // `progress` hears the download's share done (below 0 when unknown).
  using Progress = std::function<void(double)>;
  virtual Status install(const UpdateOffer& offer, const Progress& progress) = 0;
  Status install(const UpdateOffer& offer) { return install(offer, {}); }
  // Starts the installed program again in this process; returns only on failure.
  virtual Status restart() = 0;
};

// Sets the facility up for a feed address and a public key; the error is the
// facility's description.
using UpdateFacilityMaker =
    std::function<Result<std::unique_ptr<UpdateFacility>>(const std::string& feed, const std::string& pubkey)>;

// Whether `text` parses as an absolute URL.
bool is_absolute_url(const std::string& text);

class Updates : public std::enable_shared_from_this<Updates> {
 public:
  struct Settings {
    std::optional<UpdateConfig> config;
    std::optional<std::filesystem::path> prefs_file;  // none when the data folder is unknown
    std::string product;
    std::string version;  // the running one
  };

  Updates(Settings settings, UpdateFacilityMaker facility, MessageBoxes& boxes);

  bool available() const { return feed_.has_value(); }
  bool effective_auto() const;
  // {"available", "auto"}
  nlohmann::ordered_json status() const;
  nlohmann::ordered_json set_auto(bool on);

  enum class Mode { asking, quiet };
  // "off", "busy", "current" or "declined"; an error is the command's error text.
  // A successful install restarts the process and does not return.
  Result<std::string> check(Mode mode);

  // The one automatic check: when effective auto is on, a background thread
  // waits `delay` and checks quietly, dropping the outcome. Call once, on an
  // object owned by a shared pointer.
  void schedule_automatic(std::chrono::milliseconds delay);

 private:
  Result<std::string> check_while_busy(Mode mode);

  std::optional<std::string> feed_;
  std::string pubkey_;
  bool default_auto_ = false;
  std::optional<std::filesystem::path> prefs_file_;
  std::string product_;
  std::string version_;
  UpdateFacilityMaker make_facility_;
  MessageBoxes& boxes_;

  mutable std::mutex choice_mutex_;
  std::optional<bool> choice_;
  std::mutex busy_mutex_;
  bool busy_ = false;
};

inline constexpr std::chrono::seconds automatic_check_delay{30};

// ov_updates_status, ov_updates_set_auto, ov_updates_check.
void register_update_commands(CommandTable& table, std::shared_ptr<States> states);
