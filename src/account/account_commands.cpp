#include "account/account_commands.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/config.h"
#include "core/embedded.h"
#include "core/page_events.h"
#include "protocol/content.h"

using nlohmann::ordered_json;

namespace {

constexpr const char* account_label = "account";

// A cloud answer held in memory as it came, handed out in pieces: the body is
// never copied whole to put the head in front of it.
class HeldAnswer final : public ByteSource {
 public:
  explicit HeldAnswer(CloudAnswer answer) : answer_(std::move(answer)) {}
  std::uint64_t size() const override { return answer_.size(); }
  // The body reaches the page as an array of its own: nothing copies it out.
  std::uint64_t split() const override { return answer_.head.size(); }
  Result<std::string> read(std::uint64_t offset, std::size_t count) override {
    if (offset >= answer_.size()) return std::string();
    return answer_.slice(static_cast<std::size_t>(offset), count);
  }
  Result<std::size_t> read_into(std::uint64_t offset, char* into, std::size_t count) override {
    std::size_t placed = 0;
    auto take = [&](const std::string& part, std::uint64_t at) {
      if (offset + placed < at || offset + placed >= at + part.size() || placed == count) return;
      std::size_t from = static_cast<std::size_t>(offset + placed - at);
      std::size_t n = std::min(count - placed, part.size() - from);
      std::memcpy(into + placed, part.data() + from, n);
      placed += n;
    };
    take(answer_.head, 0);
    take(answer_.body, answer_.head.size());
    return placed;
  }

 private:
  CloudAnswer answer_;
};

CommandAnswer answer_bytes(CloudAnswer answer) {
  return CommandAnswer::stream(std::make_shared<HeldAnswer>(std::move(answer)));
}

CommandAnswer answer_status(const Result<AccountStatus>& status) {
  if (!status) return CommandAnswer::fail(status.error());
  return CommandAnswer::of(status->to_json());
}

}  // namespace

void push_account_event(Windows& windows, const AccountStatus& status) {
  std::string script = account_event(status.to_json());
  for (const std::string& label : windows.window_labels()) push_page_event(windows, label, script);
}

WindowSpec account_window_spec(const States& states, const Account& account) {
  WindowSpec spec;
  spec.label = account_label;
  spec.url = protocol::app_url(".shell/account.html");
  spec.title = "Sign in to " + account.website().host;
  spec.width = 460;
  spec.height = 520;
  spec.resizable = false;
  spec.centred = true;
  spec.parent = "main";
  if (auto flags = states.get<ShellFlags>()) spec.startup_scripts.push_back(flags->script);
  spec.startup_scripts.emplace_back(embedded::text("bridge.js"));
  // The page names the website in its texts; it has no other way to learn which.
  spec.startup_scripts.push_back("Object.defineProperty(window,'__ovAccountSite',{value:" +
                                 nlohmann::json(account.website().host).dump() + "})");
  // Foreign addresses go to the browser, as from every window of the shell.
  spec.app_handlers = true;
  return spec;
}

void register_account_commands(CommandTable& table, std::shared_ptr<States> states, Windows& windows) {
  // The account command's prepare step: the state, or the fault of a shell that
  // never made it.
  auto task = [states](std::function<CommandAnswer(Account&)> run) {
    return [states, run = std::move(run)](const CommandRequest&) -> Result<Job> {
      auto account = states->get<Account>();
      if (!account) return Error{"state not managed"};
      return Job([account, run] { return run(*account); });
    };
  };

  table.add("ov_account_status", Runs::task,
            task([](Account& account) { return CommandAnswer::of(account.status().to_json()); }));
  table.add("ov_account_sign_in", Runs::task, task([](Account& account) { return answer_status(account.sign_in()); }));
  table.add("ov_account_cancel", Runs::task, task([](Account& account) { return answer_status(account.cancel()); }));
  table.add("ov_account_sign_out", Runs::task,
            task([](Account& account) { return answer_status(account.sign_out()); }));
  table.add("ov_account_open_device", Runs::task, task([](Account& account) {
              Status opened = account.open_device();
              if (!opened) return CommandAnswer::fail(opened.error());
              return CommandAnswer::of(nullptr);
            }));

  table.add("ov_account_window", Runs::main, [states, &windows](const CommandRequest&) -> Result<Job> {
    auto account = states->get<Account>();
    if (!account) return Error{"state not managed"};
    return Job([states, account, &windows] {
      if (!account->enabled()) return CommandAnswer::fail(account_off_error);
      if (windows.exists(account_label)) {
        windows.present(account_label);
        return CommandAnswer::of(nullptr);
      }
      Status made = windows.create(account_window_spec(*states, *account));
      if (!made) return CommandAnswer::fail(made.error());
      return CommandAnswer::of(nullptr);
    });
  });

  table.add(
      "ov_cloud_request", Runs::task,
      [states](CommandRequest& request) -> Result<Job> {
        auto account = states->get<Account>();
        if (!account) return Error{"state not managed"};
        // Raw bytes as they came; a JSON argument as its text, null as nothing.
        std::map<std::string, std::string> headers = request.request_headers();
        auto body = std::make_shared<RawBody>();
        if (request.raw)
          *body = std::move(*request.raw);
        else if (!request.args.is_null())
          body->bytes = request.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return Job([account, headers = std::move(headers), body] {
          // A body still arriving is read here, on the worker.
          Result<std::string> bytes = body->take();
          if (!bytes) return CommandAnswer::fail(bytes.error());
          Result<CloudAnswer> envelope = account->cloud_request(headers, std::move(*bytes));
          if (!envelope) return CommandAnswer::fail(envelope.error());
          return answer_bytes(std::move(*envelope));
        });
      },
      /*raw_answer=*/true);
}
