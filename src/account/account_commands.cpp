#include "account/account_commands.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/byte_streams.h"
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

// A cloud answer whose body is still arriving: the transfer, on a thread of its
// own, fills it while the page already reads it.
class LiveAnswer final : public ByteSource {
 public:
  // Called by the transfer.
  void head(std::string head, std::uint64_t length) {
    std::lock_guard lock(mutex_);
    head_ = std::move(head);
    try {
      body_.reserve(static_cast<std::size_t>(length));
      prefer_large_pages(body_.data(), body_.capacity());
    } catch (const std::exception&) {
      error_ = "not enough memory for the website's answer";
    }
    length_ = length;
    told_ = true;
    changed_.notify_all();
  }
  bool body(std::string_view piece) {
    std::lock_guard lock(mutex_);
    if (abandoned_ || error_ || body_.size() + piece.size() > length_) return false;
    body_.append(piece);  // never past the reserved length: the reader's bytes stay put
    changed_.notify_all();
    return true;
  }
  void finish(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    if (!error_ && body_.size() < length_) error_ = "network: the website's answer was cut short";
    finished_ = true;
    changed_.notify_all();
  }

  // Called by the command: whether the body goes on as it arrives, once that is known.
  bool wait_for_head() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return told_ || finished_; });
    return told_;
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }

  std::uint64_t size() const override { return head_.size() + length_; }
  std::uint64_t split() const override { return head_.size(); }
  Result<std::string> read(std::uint64_t offset, std::size_t count) override {
    std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(count, size() - std::min(offset, size()))), '\0');
    Result<std::size_t> got = read_into(offset, out.data(), out.size());
    if (!got) return Error{got.error()};
    out.resize(*got);
    return out;
  }
  Result<std::size_t> read_into(std::uint64_t offset, char* into, std::size_t count) override {
    std::size_t placed = 0;
    if (offset < head_.size()) {
      placed = std::min(count, head_.size() - static_cast<std::size_t>(offset));
      std::memcpy(into, head_.data() + offset, placed);
      if (placed == count) return placed;
    }
    std::uint64_t from = offset + placed - head_.size();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return body_.size() > from || finished_ || from >= length_; });
    if (body_.size() <= from) {
      if (error_) return Error{*error_};
      return placed;
    }
    std::size_t n = std::min<std::size_t>(count - placed, body_.size() - static_cast<std::size_t>(from));
    // The bytes below size() never move again: copied outside the lock.
    const char* at = body_.data() + from;
    lock.unlock();
    std::memcpy(into + placed, at, n);
    return placed + n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string head_;
  std::string body_;
  std::uint64_t length_ = 0;
  bool told_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
  std::optional<std::string> error_;
};

// The source the page reads; when it is gone, the transfer stops.
class LiveReader final : public ByteSource {
 public:
  explicit LiveReader(std::shared_ptr<LiveAnswer> live) : live_(std::move(live)) {}
  ~LiveReader() override { live_->abandon(); }
  LiveReader(const LiveReader&) = delete;
  LiveReader& operator=(const LiveReader&) = delete;
  std::uint64_t size() const override { return live_->size(); }
  std::uint64_t split() const override { return live_->split(); }
  Result<std::string> read(std::uint64_t offset, std::size_t count) override { return live_->read(offset, count); }
  Result<std::size_t> read_into(std::uint64_t offset, char* into, std::size_t count) override {
    return live_->read_into(offset, into, count);
  }

 private:
  std::shared_ptr<LiveAnswer> live_;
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
          // The transfer runs on a thread of its own, so that the page can
          // take the website's answer while it still arrives.
          auto live = std::make_shared<LiveAnswer>();
          auto outcome = std::make_shared<std::optional<Result<CloudAnswer>>>();
          std::thread([account, headers, live, outcome, sent = std::move(*bytes)]() mutable {
            CloudStream stream{[live](std::string head, std::uint64_t length) { live->head(std::move(head), length); },
                               [live](std::string_view piece) { return live->body(piece); }};
            Result<CloudAnswer> answer = account->cloud_request(headers, std::move(sent), &stream);
            std::optional<std::string> error;
            if (!answer) error = answer.error();
            *outcome = std::move(answer);  // read only once the answer is finished
            live->finish(std::move(error));
          }).detach();
          if (live->wait_for_head()) return CommandAnswer::stream(std::make_shared<LiveReader>(live));
          Result<CloudAnswer> envelope = std::move(**outcome);
          if (!envelope) return CommandAnswer::fail(envelope.error());
          return answer_bytes(std::move(*envelope));
        });
      },
      /*raw_answer=*/true);
}
