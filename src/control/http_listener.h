#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "control/control.h"
#include "core/result.h"

struct MHD_Daemon;

namespace control {

// The HTTP server under one run of the endpoint: 127.0.0.1 only, a thread per
// connection, so a request waiting for the hub holds up no other.
class HttpListener {
 public:
  using Handler = std::function<std::optional<Answer>(const Request&)>;

  // Fails when the port cannot be bound.
  static Result<std::unique_ptr<HttpListener>> open(std::uint16_t port, const Limits& limits);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Requests that arrive before a handler is set are dropped.
  void set_handler(Handler handler);
  // Stops taking connections and closes the listening socket at once; requests
  // already begun go on.
  void stop_listening();
  // Waits until the requests already begun have been answered (or abandon() is
  // called), then ends every connection and thread. Never from one of its own
  // connection threads.
  void finish();
  // finish() waits for no request from now on. Any thread.
  void abandon();

  struct RequestState;
  struct Connection;

 private:
  explicit HttpListener(const Limits& limits) : limits_(limits) {}
  friend struct Callbacks;
  void watch();

  Limits limits_;
  MHD_Daemon* daemon_ = nullptr;
  std::mutex handler_lock_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> body_bytes_{0};
  std::mutex flight_lock_;
  std::condition_variable flight_done_;
  std::size_t in_flight_ = 0;
  bool abandoned_ = false;
  // Open connections, for the deadline; the watcher cuts those past it.
  std::mutex connections_lock_;
  std::condition_variable watcher_wake_;
  std::unordered_set<Connection*> connections_;
  struct Lingering {
    int fd;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Lingering> lingering_;
  bool watcher_stop_ = false;
  std::thread watcher_;
};

}  // namespace control
