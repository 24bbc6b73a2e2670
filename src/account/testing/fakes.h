/*
 * Test doubles for the account's HTTP client, credential store, clock and URL opener, plus
 * collectors for its workers and status events. Each guards its own state with a mutex and hands
 * out copies, so tests can inspect them while a worker runs. FakeWebsite answers each request from
 * a responder first, then from a per-path queue of scripted replies, then from a standing reply,
 * else with 404, and it records every request. HeldWorkers keeps the workers the account starts
 * until the test runs them. FakeClock turns each sleep into an instant step of virtual time, so
 * polling loops finish at once.
 */
#pragma once

// Fakes of what the account asks of the desktop, for the unit tests. All are safe
// to call from a polling worker's thread.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "core/platform.h"

namespace account_test {

using nlohmann::ordered_json;

// A website that answers each path from a script; an empty script gives the
// path's standing answer, else 404. A reply without a status is a transport failure.
class FakeWebsite final : public HttpClient {
 public:
  // send checks `failure` first: when it is set, status and body are ignored and the call returns
  // an error.
  struct Reply {
    int status = 200;
    std::string body;
    std::optional<std::string> failure;  // "network: …" instead of an answer
    std::map<std::string, std::string> headers = {};  // names in lower case
  };
  // A copy of one request. header() matches the name exactly and returns the first value found, or
  // an empty string when there is none.
  struct Seen {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const {
      for (const auto& [n, v] : headers)
        if (n == name) return v;
      return {};
    }
  };

  static Reply json(int status, const ordered_json& body) { return Reply{status, body.dump(), std::nullopt}; }
  static Reply down() { return Reply{0, {}, "network: Could not resolve host: orvane.test"}; }

  // Replies queue per path and are used one per call in order; once the queue is empty the
  // standing reply applies.
  void script(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    scripts_[path].push_back(std::move(reply));
  }
  void standing(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    standing_[path] = std::move(reply);
  }
  // Runs before the answer for that path is given, on the caller's thread.
  void before(const std::string& path, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_[path] = std::move(hook);
  }

  // Answers before any script when it gives a reply; on the caller's thread.
  void respond(std::function<std::optional<Reply>(const Seen&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  Result<HttpResponse> send(const HttpRequest& request) override {
    std::string path = request.url.substr(std::string("https://orvane.test").size());
    std::function<void()> hook;
    std::function<std::optional<Reply>(const Seen&)> responder;
    Seen seen{request.method, request.url, request.headers, std::string(request.body)};
    {
      // The request is recorded and the hook and responder are copied under the lock, then called
      // unlocked. A hook may therefore call script or standing on this fake without blocking on
      // the non-recursive mutex.
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      if (auto it = hooks_.find(path); it != hooks_.end()) hook = it->second;
      responder = responder_;
    }
    if (hook) hook();
    std::optional<Reply> given = responder ? responder(seen) : std::nullopt;
    Reply reply{404, "{}", std::nullopt};
    if (given) {
      reply = *given;
    } else {
      std::lock_guard lock(mutex_);
      // A scripted reply is used up only when the responder gave none.
      if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
        reply = it->second.front();
        it->second.pop_front();
      } else if (auto standing = standing_.find(path); standing != standing_.end()) {
        reply = standing->second;
      }
    }
    if (reply.failure) return Error{*reply.failure};
    HttpResponse response;
    response.status = reply.status;
    response.headers = reply.headers;
    // A reply longer than the request's max_body is flagged, and its body is left empty.
    if (reply.body.size() > request.max_body)
      response.body_too_long = true;
    else
      response.body = reply.body;
    return response;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t calls(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Compares whole URLs, so a request carrying a query string is not counted under its bare
    // path.
    for (const Seen& s : seen_) n += s.url == "https://orvane.test" + path;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::function<void()>> hooks_;
  std::function<std::optional<Reply>(const Seen&)> responder_;
  std::vector<Seen> seen_;
};

// Each failure field makes its call fail before the entries are touched. on_write runs before the
// lock is taken, so it may call back into this store. remove erases only the secret; label() still
// gives the last written label.
class FakeStore final : public CredentialStore {
 public:
  std::optional<std::string> read_failure;
  std::optional<std::string> write_failure;
  std::optional<std::string> remove_failure;
  std::function<void()> on_write;

  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    // Counted even when the read fails.
    ++reads_;
    if (read_failure) return Error{*read_failure};
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override {
    if (on_write) on_write();
    std::lock_guard lock(mutex_);
    if (write_failure) return Error{*write_failure};
    entries_[{service, account}] = secret;
    labels_[{service, account}] = label;
    return ok_status();
  }
  Status remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (remove_failure) return Error{*remove_failure};
    entries_.erase({service, account});
    return ok_status();
  }

  // put, entry and label use the fixed pair the account asks for with test_website().
  void put(const std::string& secret) {
    std::lock_guard lock(mutex_);
    entries_[{"com.orvane.test", "orvane.test"}] = secret;
  }
  std::optional<std::string> entry() const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({"com.orvane.test", "orvane.test"});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::string label() const {
    std::lock_guard lock(mutex_);
    auto it = labels_.find({"com.orvane.test", "orvane.test"});
    return it == labels_.end() ? std::string() : it->second;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::map<std::pair<std::string, std::string>, std::string> labels_;
  int reads_ = 0;
};

// Virtual time: a sleep returns at once, moving the monotonic clock on.
class FakeClock final : public Clock {
 public:
  std::function<void(std::chrono::seconds)> on_sleep;

  std::chrono::steady_clock::time_point monotonic_now() override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point(elapsed_);
  }
  std::chrono::system_clock::time_point wall_now() override {
    std::lock_guard lock(mutex_);
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + elapsed_);
  }
  void sleep_for(std::chrono::seconds duration) override {
    {
      std::lock_guard lock(mutex_);
      elapsed_ += duration;
      sleeps_.push_back(duration.count());
    }
    if (on_sleep) on_sleep(duration);
  }
  std::vector<long long> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::seconds elapsed_{0};
  std::vector<long long> sleeps_;
};

class FakeOpener final : public UrlOpener {
 public:
  std::optional<std::string> failure;
  Status open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    if (failure) return Error{*failure};
    return ok_status();
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Polling workers held until the test runs them, in order, on its own thread.
class HeldWorkers {
 public:
  void start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(work));
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void run_all() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return;
        work = std::move(held_.front());
        held_.pop_front();
      }
      work();
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> held_;
};

class EventLog {
 public:
  void add(const AccountStatus& status) {
    std::lock_guard lock(mutex_);
    events_.push_back(status);
  }
  std::vector<AccountStatus> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t size() const { return all().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<AccountStatus> events_;
};

// Base URL, host (the credential-store account) and the user-token prefix "ovu_".
inline Website test_website() { return Website{"https://orvane.test", "orvane.test", "ovu_"}; }

}  // namespace account_test
