/*
 * Stands in for the desktop's windows in the control tests: only "main" exists, and only while
 * hub_open is true. Each relay script sent to it is matched against the one form the relay uses,
 * recorded, and answered on a thread of its own that runs the current behaviour and passes the
 * result to Control::reply as "main". The test must point control at the Control before relaying
 * and call join() before that Control is destroyed, since answering threads hold a raw pointer to
 * it.
 */
#pragma once

// A fake hub window for the control tests: it reads each relay script the way
// the page would and answers through Control::reply from a thread of its own.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/control.h"
#include "core/platform.h"

namespace control::testing {

struct Relayed {
  std::uint64_t id = 0;
  nlohmann::json message;
  std::string session;
  std::string script;
};

// Every window call except exists, window_labels and evaluate_script does nothing and succeeds, so
// the relay path is the only behaviour exercised.
class FakeHub final : public Windows {
 public:
  // What the hub answers to one relayed message; none: it never answers.
  using Behaviour = std::function<std::optional<nlohmann::json>(const Relayed&)>;

  // Atomic because tests flip it while relay and answering threads read it through exists().
  std::atomic<bool> hub_open{true};
  // Null is allowed: answers are still computed and recorded but never delivered.
  Control* control = nullptr;

  ~FakeHub() override { join(); }

  void set_behaviour(Behaviour behaviour) {
    std::lock_guard lock(lock_);
    behaviour_ = std::move(behaviour);
  }

  // Echo: a result naming the method, the session and the relay id.
  static std::optional<nlohmann::json> echo(const Relayed& r) {
    return nlohmann::json{{"jsonrpc", "2.0"},
                          {"id", r.message.contains("id") ? r.message["id"] : nlohmann::json(nullptr)},
                          {"result", {{"method", r.message.value("method", "")}, {"session", r.session}}}};
  }

  std::vector<Relayed> relayed() {
    std::lock_guard lock(lock_);
    return relayed_;
  }

  // Threads are swapped out under the lock and joined outside it, so evaluate_script can still run
  // meanwhile; threads it starts after the swap wait for the next join or the destructor.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(lock_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  void subscribe(WindowListener) override {}
  Status create(const WindowSpec&) override { return ok_status(); }
  // This is how hub_open = false makes a relay fail before any script is sent.
  bool exists(const std::string& label) override { return label == "main" && hub_open; }
  Result<bool> is_fullscreen(const std::string&) override { return false; }
  void set_fullscreen(const std::string&, bool) override {}
  void close(const std::string&) override {}
  void present(const std::string&) override {}
  std::vector<std::string> window_labels() override {
    if (hub_open) return {"main"};
    return {};
  }

  void evaluate_script(const std::string& label, std::string script) override {
    // Captures the relay id, the message as a JSON string literal, and the session as a JSON
    // string literal; any other shape or window lands in bad_scripts.
    static const std::regex form(
        R"(^window\.__ovDesktopControl\?window\.__ovDesktopControl\((\d+),JSON\.parse\(("(?:[^"\\]|\\.)*")\),\{id:("(?:[^"\\]|\\.)*")\}\):window\.__ovInvoke\('ov_control_reply',\{id:(\d+),answer:null,missing:true\}\)$)");
    std::smatch m;
    if (label != "main" || !std::regex_match(script, m, form)) {
      std::lock_guard lock(lock_);
      bad_scripts.push_back(script);
      return;
    }
    // The page parses the string it is given.
    Relayed r{std::stoull(m[1]), nlohmann::json::parse(nlohmann::json::parse(m[2].str()).get<std::string>()),
              nlohmann::json::parse(m[3].str()).get<std::string>(), script};
    std::lock_guard lock(lock_);
    relayed_.push_back(r);
    // The behaviour is copied under the lock, so a later set_behaviour does not change a relay
    // already received; with none set, echo answers.
    Behaviour behaviour = behaviour_ ? behaviour_ : Behaviour(&FakeHub::echo);
    Control* target = control;
    // One thread per relay lets a behaviour block, as the reverse-order test does, without holding
    // up later relays.
    threads_.emplace_back([r, behaviour, target] {
      std::optional<nlohmann::json> answer = behaviour(r);
      // Always replies with missing false; the status is dropped.
      if (answer && target) (void)target->reply("main", r.id, *answer, false);
    });
  }

  // Written under lock_ but read by tests directly, only after the relays have returned.
  std::vector<std::string> bad_scripts;

 private:
  std::mutex lock_;
  Behaviour behaviour_;
  std::vector<Relayed> relayed_;
  std::vector<std::thread> threads_;
};

}  // namespace control::testing
