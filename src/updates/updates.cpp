/*
 * Reads update settings from the program's `updates` JSON and from a per-user prefs file, and runs
 * update checks through an `Updates` object. That object holds the feed address, the key and the
 * automatic-check choice. `check` lets only one run at a time, using a busy flag. Each run makes a
 * facility from the feed and key, asks the person through message boxes, downloads with progress,
 * then installs and restarts. The registered commands reach the shared `Updates` for status, the
 * auto choice and checks, and `schedule_automatic` runs a delayed quiet check on a detached
 * thread.
 */
#include "updates/updates.h"

#include <curl/curl.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/args.h"
#include "core/json_read.h"
#include "files/file_commands.h"

using nlohmann::json;
using nlohmann::ordered_json;

// Absent or null members keep `UpdateConfig`'s defaults, but any present member of the wrong type
// refuses the whole config. For example, {"endpoint": 5} gives nullopt, while {"endpoint": null,
// "auto": true} keeps the default endpoint and sets `auto_check`.
std::optional<UpdateConfig> update_config_of(const std::optional<json>& updates) {
  if (!updates || !updates->is_object()) return std::nullopt;
  UpdateConfig config;
  for (auto [key, target] : {std::pair{"endpoint", &config.endpoint}, std::pair{"pubkey", &config.pubkey}}) {
    auto it = updates->find(key);
    if (it == updates->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *target = it->get<std::string>();
  }
  if (auto it = updates->find("auto"); it != updates->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    config.auto_check = it->get<bool>();
  }
  return config;
}

// Gives nullopt for an unreadable file, text that is not a JSON object, an `auto` member that is
// not exactly one, or a non-boolean value. For example, {"auto": true, "auto": false} is refused
// rather than read as either value.
std::optional<bool> read_prefs(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string body = text.str();
  std::optional<json> doc = read_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A reader keeps one of two `auto` members, and which one is its own choice:
  // count them in the outer object instead.
  int autos = 0;
  // Depth 1 limits the count to keys directly in the outer object, so an `auto` nested deeper is
  // not counted.
  json::parser_callback_t count = [&autos](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && parsed == "auto") ++autos;
    return true;
  };
  // This second parse exists only to drive the counting callback; its result is discarded, and
  // `allow_exceptions` false keeps a parse failure from throwing.
  [[maybe_unused]] json again = json::parse(body, count, /*allow_exceptions=*/false);
  if (autos != 1) return std::nullopt;
  const json& value = (*doc)["auto"];
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

// Writes {"auto":true} or {"auto":false}, which `read_prefs` reads back as exactly one boolean
// `auto`.
std::string prefs_text(bool on) { return json{{"auto", on}}.dump(); }

// `CURLU_NON_SUPPORT_SCHEME` lets any scheme through, so this only asks whether curl can parse the
// text as a whole URL; a relative reference fails.
bool is_absolute_url(const std::string& text) {
  CURLU* url = curl_url();
  if (!url) return false;
  bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(url);
  return ok;
}

namespace {

// Empty text counts as blank too.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

Updates::Updates(Settings settings, UpdateFacilityMaker facility, MessageBoxes& boxes)
    : prefs_file_(std::move(settings.prefs_file)),
      product_(std::move(settings.product)),
      version_(std::move(settings.version)),
      make_facility_(std::move(facility)),
      boxes_(boxes) {
  // The feed is set only for an https endpoint with a non-blank key. Without it, `check` answers
  // "off" and `effective_auto` is false, whatever the prefs say.
  if (settings.config) {
    pubkey_ = settings.config->pubkey;
    default_auto_ = settings.config->auto_check;
    if (settings.config->endpoint.starts_with("https://") && !blank(pubkey_)) feed_ = settings.config->endpoint;
  }
  // The prefs file is read once, here. An unreadable or invalid file leaves `choice_` empty, so
  // `default_auto_` applies.
  if (prefs_file_) choice_ = read_prefs(*prefs_file_);
}

bool Updates::effective_auto() const {
  if (!feed_) return false;
  std::lock_guard lock(choice_mutex_);
  return choice_.value_or(default_auto_);
}

ordered_json Updates::status() const { return ordered_json{{"available", available()}, {"auto", effective_auto()}}; }

// The in-memory choice changes even when the write fails, since the write's result is ignored. The
// inner block releases `choice_mutex_` before `status()`, which takes it again through
// `effective_auto`.
ordered_json Updates::set_auto(bool on) {
  {
    std::lock_guard lock(choice_mutex_);
    choice_ = on;
    if (prefs_file_) {
      std::error_code ignored;
      std::filesystem::create_directories(prefs_file_->parent_path(), ignored);
      (void)write_file_atomically(prefs_file_->string(), prefs_text(on));
    }
  }
  return status();
}

// A second caller arriving while a check runs gets "busy" at once. The flag is cleared after every
// outcome of `check_while_busy`, error or not.
Result<std::string> Updates::check(Mode mode) {
  if (!feed_) return std::string("off");
  {
    std::lock_guard lock(busy_mutex_);
    if (busy_) return std::string("busy");
    busy_ = true;
  }
  Result<std::string> outcome = check_while_busy(mode);
  std::lock_guard lock(busy_mutex_);
  busy_ = false;
  return outcome;
}

Result<std::string> Updates::check_while_busy(Mode mode) {
  if (!is_absolute_url(*feed_)) return Error{"bad feed address"};
  auto facility = make_facility_(*feed_, pubkey_);
  if (!facility) return Error{facility.error()};
  auto offer = (*facility)->check();
  if (!offer) return Error{"network: " + offer.error()};
  // The "No update" box appears only when asking; a quiet check returns "current" silently. The
  // "Update available" question below is shown in both modes.
  if (!*offer) {
    if (mode == Mode::asking) boxes_.inform("No update", product_ + " " + version_ + " is the newest version.");
    return std::string("current");
  }
  const UpdateOffer& update = **offer;
  std::string text = product_ + " " + update.version + " is available (you have " + version_ + ").\n\nInstall it now? " +
                     product_ + " closes and opens again; save your work first.";
  if (!boxes_.ask("Update available", text, "Install now", "Not now")) return std::string("declined");
  // The person sees the download go, then the install, until the new version replaces this one.
  const std::string title = "Updating " + product_;
  const std::string getting = "Downloading " + product_ + " " + update.version + "…";
  // Progress starts at -1, before any fraction is known. The install callback then feeds its
  // fractions, and 1 is shown while starting the new version.
  boxes_.progress(title, getting, -1);
  Status installed =
      (*facility)->install(update, [&](double fraction) { boxes_.progress(title, getting, fraction); });
  if (!installed) {
    boxes_.progress_done();
    return Error{"install: " + installed.error()};
  }
  boxes_.progress(title, "Starting " + product_ + " " + update.version + "…", 1);
  Status restarted = (*facility)->restart();
  boxes_.progress_done();
  return Error{"install: " + restarted.error()};
}

// `effective_auto` is read only when scheduling; `check` itself does not look at it. The thread
// holds a weak pointer, so an `Updates` destroyed during the delay is never touched.
// `weak_from_this` needs the object to be owned by a `shared_ptr`.
void Updates::schedule_automatic(std::chrono::milliseconds delay) {
  if (!effective_auto()) return;
  std::thread([self = weak_from_this(), delay] {
    std::this_thread::sleep_for(delay);
    if (auto updates = self.lock()) (void)updates->check(Mode::quiet);
  }).detach();
}

// Each command looks up `Updates` when requested and fails with "state not managed" if it is
// absent. The job captures the `shared_ptr`. `check` is registered with `Runs::task` and the other
// two with `Runs::main`.
void register_update_commands(CommandTable& table, std::shared_ptr<States> states) {
  table.add("ov_updates_status", Runs::main, [states](const CommandRequest&) -> Result<Job> {
    auto updates = states->get<Updates>();
    if (!updates) return Error{"state not managed"};
    return Job([updates] { return CommandAnswer::of(updates->status()); });
  });
  table.add("ov_updates_set_auto", Runs::main, [states](const CommandRequest& request) -> Result<Job> {
    auto updates = states->get<Updates>();
    if (!updates) return Error{"state not managed"};
    auto on = Args(request).boolean("on");
    if (!on) return Error{on.error()};
    return Job([updates, on = *on] { return CommandAnswer::of(updates->set_auto(on)); });
  });
  table.add("ov_updates_check", Runs::task, [states](const CommandRequest&) -> Result<Job> {
    auto updates = states->get<Updates>();
    if (!updates) return Error{"state not managed"};
    return Job([updates] {
      Result<std::string> outcome = updates->check(Updates::Mode::asking);
      if (!outcome) return CommandAnswer::fail(outcome.error());
      return CommandAnswer::of(*outcome);
    });
  });
}
