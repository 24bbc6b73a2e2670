#include "control/http_listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

Answer unread_body() {
  Answer answer;
  answer.status = 500;
  answer.headers = {{"Connection", "close"}};
  return answer;
}

}  // namespace

struct Callbacks {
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

  static void completed(void* cls, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
    auto* self = static_cast<HttpListener*>(cls);
    auto* state = static_cast<HttpListener::RequestState*>(*req_cls);
    if (!state) return;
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
      return MHD_YES;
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
      state->discarded += size;
      if (state->discarded <= discard_limit) return MHD_YES;
    } else if (state->answered) {
      return MHD_YES;
    }

    HttpListener::Handler handler;
    {
      std::lock_guard lock(self->handler_lock_);
      handler = self->handler_;
    }
    if (!handler) return MHD_NO;
    Request request;
    request.method = method ? method : "";
    request.target = state->target;
    request.header = [connection](const char* name) -> std::optional<std::string> {
      const char* value = nullptr;
      size_t length = 0;
      if (MHD_lookup_connection_value_n(connection, MHD_HEADER_KIND, name, std::strlen(name), &value, &length) !=
              MHD_YES ||
          !value)
        return std::nullopt;
      return std::string(value, length);
    };
    request.body = std::move(state->body);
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
                       MHD_OPTION_END);
  if (!listener->daemon_) return Error{"cannot listen on 127.0.0.1:" + std::to_string(port)};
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
    flight_done_.wait(lock, [this] { return in_flight_ == 0; });
  }
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace control
