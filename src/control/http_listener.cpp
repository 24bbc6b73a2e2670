#include "control/http_listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace control {

struct HttpListener::RequestState {
  std::string target;
  std::string body;
  std::size_t counted = 0;  // bytes of the body budget this request holds
  std::size_t discarded = 0;  // of a body past the limit
  bool begun = false;
  bool answered = false;
};

// One open connection, for the deadline. Its descriptor is only touched while it
// is in the listener's set, that is before the library closes it.
struct HttpListener::Connection {
  int fd = -1;
  std::chrono::steady_clock::time_point since;
  bool busy = false;  // a whole request is being handled or answered
  bool cut = false;
  bool unread = false;  // answered before its body was read
};

// A connection answered before its body was read is not closed at once: closing
// with data unread resets it, and the client, still sending, would lose the answer.
// Its socket is kept a little longer and what arrives is thrown away.
constexpr std::chrono::seconds linger_time(5);
constexpr std::size_t max_lingering = 64;

// A body past the limit is read on and thrown away up to this much, so that the
// client, still sending, gets to read the refusal; beyond it the connection goes.
constexpr std::size_t discard_limit = 64 * 1024 * 1024;

namespace {

MHD_Result send_answer(MHD_Connection* connection, const Answer& answer) {
  const std::string& text = answer.body ? *answer.body : std::string();
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return result;
}

HttpListener::Connection* tracked(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<HttpListener::Connection*>(info->socket_context) : nullptr;
}

// The announced body length when there is one.
std::optional<std::uint64_t> content_length(MHD_Connection* connection) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const char* end = value + std::strlen(value);
  auto [stop, error] = std::from_chars(value, end, length);
  // Too big for the type is still too big for us.
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  if (error != std::errc() || stop != end) return std::nullopt;
  return length;
}

Answer unread_body() {
  Answer answer;
  answer.status = 500;
  answer.headers = {{"Connection", "close"}};
  return answer;
}

}  // namespace

struct Callbacks {
  static void connection(void* cls, MHD_Connection* connection, void** socket_context,
                         MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<HttpListener*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      auto* tracked = new HttpListener::Connection;
      tracked->fd = info ? info->connect_fd : -1;
      tracked->since = std::chrono::steady_clock::now();
      *socket_context = tracked;
      std::lock_guard lock(self->connections_lock_);
      self->connections_.insert(tracked);
      return;
    }
    auto* tracked = static_cast<HttpListener::Connection*>(*socket_context);
    if (!tracked) return;
    *socket_context = nullptr;
    int linger = -1;
    {
      std::lock_guard lock(self->connections_lock_);
      self->connections_.erase(tracked);
      if (tracked->unread && tracked->fd >= 0 && !self->watcher_stop_ && self->lingering_.size() < max_lingering) {
        linger = ::dup(tracked->fd);
        if (linger >= 0) {
          ::shutdown(linger, SHUT_WR);
          self->lingering_.push_back({linger, std::chrono::steady_clock::now() + linger_time});
        }
      }
    }
    if (linger >= 0) self->watcher_wake_.notify_all();
    delete tracked;
  }

  static void set_busy(HttpListener* self, MHD_Connection* connection, bool busy) {
    HttpListener::Connection* c = tracked(connection);
    if (!c) return;
    std::lock_guard lock(self->connections_lock_);
    c->busy = busy;
    // The next request on a kept-alive connection has its own deadline.
    if (!busy) c->since = std::chrono::steady_clock::now();
  }

  static void* log_uri(void* cls, const char* uri, MHD_Connection*) {
    auto* self = static_cast<HttpListener*>(cls);
    {
      std::lock_guard lock(self->flight_lock_);
      ++self->in_flight_;
    }
    auto* state = new HttpListener::RequestState;
    state->target = uri ? uri : "";
    return state;
  }

  static void completed(void* cls, MHD_Connection* connection, void** req_cls, MHD_RequestTerminationCode) {
    auto* self = static_cast<HttpListener*>(cls);
    auto* state = static_cast<HttpListener::RequestState*>(*req_cls);
    if (!state) return;
    set_busy(self, connection, false);
    *req_cls = nullptr;
    self->body_bytes_ -= state->counted;
    delete state;
    std::lock_guard lock(self->flight_lock_);
    if (--self->in_flight_ == 0) self->flight_done_.notify_all();
  }

  static MHD_Result access(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                           const char* upload_data, size_t* upload_data_size, void** req_cls) {
    auto* self = static_cast<HttpListener*>(cls);
    auto* state = static_cast<HttpListener::RequestState*>(*req_cls);
    if (!state) return MHD_NO;
    if (!state->begun) {
      // A keep-alive connection may bring a new request after the stop.
      if (self->stopping_) return MHD_NO;
      state->begun = true;
      // A body announced past the limit is refused before any of it is read.
      std::optional<std::uint64_t> length = content_length(connection);
      if (!length || *length <= max_body) return MHD_YES;
      Request request;
      request.method = method ? method : "";
      request.target = state->target;
      request.too_large = true;
      if (HttpListener::Connection* c = tracked(connection)) {
        std::lock_guard lock(self->connections_lock_);
        c->unread = true;
      }
      return run_handler(self, connection, state, request);
    }
    if (*upload_data_size > 0) {
      std::size_t size = *upload_data_size;
      *upload_data_size = 0;
      if (state->answered) return MHD_YES;  // the rest of a refused body
      if (state->body.size() <= max_body) {
        std::size_t room = max_body + 1 - state->body.size();
        std::size_t take = size < room ? size : room;
        if (self->body_bytes_.fetch_add(take) + take > self->limits_.body_budget) {
          self->body_bytes_ -= take;
          state->answered = true;
          return send_answer(connection, unread_body());
        }
        state->counted += take;
        state->body.append(upload_data, take);
        return MHD_YES;
      }
      // Only a body sent without its length gets here: it is thrown away up to
      // the deadline, so that the client, still sending, gets to read the refusal.
      state->discarded += size;
      if (state->discarded <= discard_limit) return MHD_YES;
      return MHD_NO;
    } else if (state->answered) {
      return MHD_YES;
    }

    Request request;
    request.method = method ? method : "";
    request.target = state->target;
    request.body = std::move(state->body);
    return run_handler(self, connection, state, request);
  }

  static MHD_Result run_handler(HttpListener* self, MHD_Connection* connection, HttpListener::RequestState* state,
                                Request& request) {
    HttpListener::Handler handler;
    {
      std::lock_guard lock(self->handler_lock_);
      handler = self->handler_;
    }
    if (!handler) return MHD_NO;
    set_busy(self, connection, true);
    request.header = [connection](const char* name) -> std::optional<std::string> {
      const char* value = nullptr;
      size_t length = 0;
      if (MHD_lookup_connection_value_n(connection, MHD_HEADER_KIND, name, std::strlen(name), &value, &length) !=
              MHD_YES ||
          !value)
        return std::nullopt;
      return std::string(value, length);
    };
    state->answered = true;
    std::optional<Answer> answer = handler(request);
    if (!answer) return send_answer(connection, unread_body());
    return send_answer(connection, *answer);
  }
};

Result<std::unique_ptr<HttpListener>> HttpListener::open(std::uint16_t port, const Limits& limits) {
  std::unique_ptr<HttpListener> listener(new HttpListener(limits));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  listener->daemon_ =
      MHD_start_daemon(flags, port, nullptr, nullptr, &Callbacks::access, listener.get(), MHD_OPTION_SOCK_ADDR,
                       &address, MHD_OPTION_CONNECTION_LIMIT, limits.max_connections, MHD_OPTION_CONNECTION_TIMEOUT,
                       limits.idle_timeout_seconds, MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::log_uri,
                       listener.get(), MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::completed, listener.get(),
                       MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::connection, listener.get(), MHD_OPTION_END);
  if (!listener->daemon_) return Error{"cannot listen on 127.0.0.1:" + std::to_string(port)};
  listener->watcher_ = std::thread([raw = listener.get()] { raw->watch(); });
  return listener;
}

HttpListener::~HttpListener() { finish(); }

void HttpListener::set_handler(Handler handler) {
  std::lock_guard lock(handler_lock_);
  handler_ = std::move(handler);
}

void HttpListener::stop_listening() {
  if (!daemon_ || stopping_.exchange(true)) return;
  MHD_socket socket = MHD_quiesce_daemon(daemon_);
  if (socket != MHD_INVALID_SOCKET) ::close(socket);
}

void HttpListener::finish() {
  if (!daemon_) return;
  stop_listening();
  {
    std::unique_lock lock(flight_lock_);
    flight_done_.wait(lock, [this] { return in_flight_ == 0 || abandoned_; });
  }
  // Stopping the library shuts every connection's socket: no client is waited for.
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  {
    std::lock_guard lock(connections_lock_);
    watcher_stop_ = true;
  }
  watcher_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void HttpListener::abandon() {
  std::lock_guard lock(flight_lock_);
  abandoned_ = true;
  flight_done_.notify_all();
}

void HttpListener::watch() {
  const auto deadline = limits_.request_deadline;
  const bool cutting = deadline.count() > 0;
  const auto tick = cutting ? std::min<std::chrono::milliseconds>(deadline / 4 + std::chrono::milliseconds(1),
                                                                  std::chrono::milliseconds(500))
                            : std::chrono::milliseconds(500);
  std::unique_lock lock(connections_lock_);
  while (!watcher_stop_) {
    auto now = std::chrono::steady_clock::now();
    for (auto it = lingering_.begin(); it != lingering_.end();) {
      char buffer[65536];
      ssize_t n = 0;
      std::size_t taken = 0;
      while (taken < (1u << 20) && (n = ::recv(it->fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        taken += static_cast<std::size_t>(n);
      bool more = taken >= (1u << 20) || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
      if (more && now < it->until) {
        ++it;
        continue;
      }
      ::close(it->fd);
      it = lingering_.erase(it);
    }
    for (Connection* c : connections_) {
      if (!cutting || c->busy || c->cut || c->fd < 0 || now - c->since < deadline) continue;
      // The connection's own thread sees the end of the stream and closes it.
      ::shutdown(c->fd, SHUT_RDWR);
      c->cut = true;
    }
    watcher_wake_.wait_for(lock, lingering_.empty() ? tick : std::min(tick, std::chrono::milliseconds(20)));
  }
  for (const Lingering& l : lingering_) ::close(l.fd);
  lingering_.clear();
}

}  // namespace control
