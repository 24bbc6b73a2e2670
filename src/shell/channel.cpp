#include "shell/channel.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <libsoup/soup.h>

#include "core/embedded.h"
#include "core/json_read.h"
#include "protocol/content.h"
#include "shell/scheme.h"
#include "shell/windows.h"

namespace {

constexpr const char* app_origin = "orvane://localhost";

struct Task {
  Job job;
  Channel::Done done;
};

struct Delivery {
  Channel::Done done;
  CommandAnswer answer;
};

void deliver_on_ui_thread(Channel::Done done, CommandAnswer answer) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* delivery = static_cast<Delivery*>(data);
        delivery->done(std::move(delivery->answer));
        return G_SOURCE_REMOVE;
      },
      new Delivery{std::move(done), std::move(answer)}, [](gpointer data) { delete static_cast<Delivery*>(data); });
}

// The relay's answer text: "0" and the JSON value, or "1" and the error string.
std::string reply_text(const CommandAnswer& answer) {
  std::string text;
  switch (answer.kind) {
    case CommandAnswer::Kind::json:
      text = '0';
      text += answer.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      break;
    case CommandAnswer::Kind::error:
      text = '1';
      text += answer.error;
      break;
    case CommandAnswer::Kind::bytes:
      text = "1this command answers bytes and is called through the byte path";
      break;
  }
  return text;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  auto done = [reply, context](CommandAnswer answer) {
    std::string text = reply_text(answer);
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* result = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    g_object_unref(context);
    webkit_script_message_reply_unref(reply);
  };

  // The relay's message: the window's key, a line break, the call. The key, not
  // the content manager (which a page's popups share), names the window.
  char* raw = jsc_value_to_string(value);
  std::string_view text = raw ? raw : "";
  std::size_t key_end = text.find('\n');
  std::string label =
      key_end == std::string_view::npos ? std::string() : channel->label_for_key(text.substr(0, key_end));
  std::string refusal = channel->refusal(label);
  if (!refusal.empty()) {
    g_free(raw);
    done(CommandAnswer::fail(refusal));
    return TRUE;
  }
  text.remove_prefix(key_end + 1);
  std::size_t cut = text.find('\n');
  nlohmann::json name = read_json(text.substr(0, cut)).value_or(nullptr);
  CommandRequest request;
  if (cut != std::string_view::npos && name.is_string()) {
    request.name = name.get<std::string>();
    std::string_view args = text.substr(cut + 1);
    // Most calls carry no arguments: no parse for them.
    if (args != "{}") request.args = read_json(args).value_or(nlohmann::json::value_t::discarded);
  }
  g_free(raw);
  if (request.name.empty() || request.args.is_discarded()) {
    done(CommandAnswer::fail("the call could not be read"));
    return TRUE;
  }
  request.label = label;
  channel->run(std::move(request), std::move(done));
  return TRUE;
}

struct SchemeCall {
  Channel* channel;
  WebKitURISchemeRequest* request;
  CommandRequest command;
  bool raw_body;
  GInputStream* stream;
  std::string body;
  gsize filled;
  gsize expected;  // the page's word for the body's length, plus one; 0 when it gave none
};

// Where the rest of a byte answer in pieces is kept: the calling window, and
// the offset of the answer's first byte in the whole.
struct Continuation {
  Channel* channel;
  std::string label;
  std::uint64_t start;
};

void answer_scheme_call(WebKitURISchemeRequest* request, CommandAnswer answer,
                        const Continuation* continuation = nullptr) {
  protocol::HeaderList headers = {{"Access-Control-Allow-Origin", app_origin},
                                  {"Access-Control-Expose-Headers", "x-ov-kind, x-ov-size, x-ov-more"}};
  std::string body;
  switch (answer.kind) {
    case CommandAnswer::Kind::json:
      headers.emplace_back("x-ov-kind", "json");
      headers.emplace_back("Content-Type", "application/json");
      body = answer.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      break;
    case CommandAnswer::Kind::bytes:
      headers.emplace_back("x-ov-kind", "bytes");
      headers.emplace_back("Content-Type", "application/octet-stream");
      body = std::move(answer.bytes);
      if (answer.rest && continuation) {
        // The page makes one array of the whole size and asks for the rest.
        headers.emplace_back("x-ov-size", std::to_string(answer.rest->size()));
        std::uint64_t next = continuation->start + body.size();
        std::uint64_t id =
            continuation->channel->keep_reading({continuation->label, std::move(answer.rest), next});
        headers.emplace_back("x-ov-more", std::to_string(id));
      }
      break;
    case CommandAnswer::Kind::error:
      headers.emplace_back("x-ov-kind", "error");
      headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      body = answer.error;
      break;
  }
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  finish_scheme_request(request, 200, headers, std::move(body));
}

// The next piece of a byte answer, read on a worker.
void answer_more(Channel* channel, WebKitURISchemeRequest* request, const std::string& label, const std::string& id) {
  std::string refused = channel->refusal(label);
  if (!refused.empty()) return answer_scheme_call(request, CommandAnswer::fail(refused));
  std::optional<Channel::Reading> reading = channel->take_reading(g_ascii_strtoull(id.c_str(), nullptr, 10), label);
  if (!reading) return answer_scheme_call(request, CommandAnswer::fail("the rest of the answer is no longer there"));
  auto kept = std::make_shared<Channel::Reading>(std::move(*reading));
  g_object_ref(request);
  channel->run_job(
      [kept] {
        Result<std::string> piece = read_piece(*kept->source, kept->offset, byte_answer_piece);
        if (!piece) return CommandAnswer::fail(piece.error());
        CommandAnswer answer = CommandAnswer::raw(std::move(*piece));
        std::uint64_t end = kept->offset + answer.bytes.size();
        // A short piece is the end: the file shrank.
        if (end < kept->source->size() && answer.bytes.size() == byte_answer_piece) answer.rest = kept->source;
        return answer;
      },
      [channel, request, kept](CommandAnswer answer) {
        Continuation continuation{channel, kept->label, kept->offset};
        answer_scheme_call(request, std::move(answer), &continuation);
        g_object_unref(request);
      });
}

void body_done(SchemeCall* call, GError* error) {
  WebKitURISchemeRequest* request = call->request;
  g_object_unref(call->stream);
  if (error) {
    g_error_free(error);
    answer_scheme_call(request, CommandAnswer::fail("the call's body could not be read"));
  } else {
    call->body.resize(call->filled);
    if (call->raw_body) {
      call->command.raw->bytes = std::move(call->body);
    } else {
      call->command.args = read_json(call->body).value_or(nlohmann::json::value_t::discarded);
    }
    std::string refusal = call->channel->refusal(call->command.label);
    if (!refusal.empty()) {
      answer_scheme_call(request, CommandAnswer::fail(refusal));
    } else if (call->command.args.is_discarded()) {
      answer_scheme_call(request, CommandAnswer::fail("the call could not be read"));
    } else {
      Continuation continuation{call->channel, call->command.label, 0};
      call->channel->run(std::move(call->command), [request, continuation](CommandAnswer answer) {
        answer_scheme_call(request, std::move(answer), &continuation);
        g_object_unref(request);
      });
      delete call;
      return;
    }
  }
  g_object_unref(request);
  delete call;
}

constexpr gsize read_chunk = gsize{1} << 20;

void read_body(SchemeCall* call);

void on_body_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<SchemeCall*>(data);
  GError* error = nullptr;
  gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (got > 0) {
    call->filled += static_cast<gsize>(got);
    read_body(call);
    return;
  }
  body_done(call, error);
}

void read_body(SchemeCall* call) {
  if (call->body.size() == call->filled) {
    gsize grown = std::max(call->body.size() * 2, call->filled + read_chunk);
    // Up to the announced length, not past it; beyond it the page was wrong
    // and the buffer goes on doubling.
    if (call->filled < call->expected) grown = std::min(grown, call->expected);
    call->body.resize(grown);
  }
  g_input_stream_read_async(call->stream, call->body.data() + call->filled, call->body.size() - call->filled,
                            G_PRIORITY_DEFAULT, nullptr, on_body_chunk, call);
}

struct SchemeData {
  Channel* channel;
  GtkWindows* windows;
};

void on_channel_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<SchemeData*>(data);
  protocol::HeaderList headers = scheme_request_headers(request);
  std::map<std::string, std::string> lower;
  for (auto& [name, value] : headers) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
    lower[key] = value;
  }

  // Which window asks: the view tells; the Origin tells the frame's origin, so an
  // inner frame from elsewhere is turned away here.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string label = scheme->windows->label_of(view);
  auto origin = lower.find("origin");
  if (label.empty() || origin == lower.end() || origin->second != app_origin) {
    answer_scheme_call(request, CommandAnswer::fail("not_allowed: this page cannot call the shell"));
    return;
  }

  if (auto more = lower.find("x-ov-more"); more != lower.end()) {
    answer_more(scheme->channel, request, label, more->second);
    return;
  }

  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* unescaped = path ? g_uri_unescape_string(path, nullptr) : nullptr;
  std::string name = unescaped ? unescaped : "";
  g_free(unescaped);
  if (!name.empty() && name[0] == '/') name.erase(0, 1);

  auto* call = new SchemeCall{scheme->channel, request, {}, lower["x-ov-body"] == "raw", nullptr, {}, 0, 0};
  // The page says how long the body is, so the buffer can grow straight to
  // that size (and one byte more, to see the end) instead of past it. Only a
  // hint: the buffer starts small and grows as bytes arrive.
  if (auto length = lower.find("x-ov-length"); length != lower.end())
    call->expected = std::min<gsize>(g_ascii_strtoull(length->second.c_str(), nullptr, 10), gsize{1} << 40) + 1;
  call->command.name = name;
  call->command.label = label;
  if (call->raw_body) {
    lower.erase("x-ov-body");
    lower.erase("x-ov-length");
    call->command.raw = RawBody{{}, std::move(lower)};
  } else {
    lower.erase("x-ov-body");
    call->command.headers = std::move(lower);
  }
  g_object_ref(request);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) body = g_memory_input_stream_new();
  call->stream = body;
  read_body(call);
}

}  // namespace

Channel::Channel(GtkWindows& windows, const CommandTable& table) : windows_(windows), table_(table) {
  pool_ = g_thread_pool_new(
      [](gpointer data, gpointer) {
        auto* task = static_cast<Task*>(data);
        CommandAnswer answer = task->job();
        deliver_on_ui_thread(std::move(task->done), std::move(answer));
        delete task;
      },
      nullptr, -1, FALSE, nullptr);

  std::string names = "[";
  for (const std::string& name : table_.raw_answer_commands()) names += (names.size() > 1 ? ",\"" : "\"") + name + "\"";
  names += "]";
  page_script_ = std::string(embedded::text("channel_page.js"));
  const std::string marker = "__OV_RAW_ANSWER_COMMANDS__";
  page_script_.replace(page_script_.find(marker), marker.size(), names);
}

Channel::~Channel() { g_thread_pool_free(pool_, TRUE, FALSE); }

void Channel::attach(WebKitUserContentManager* manager) {
  std::string relay(embedded::text("channel_relay.js"));
  WebKitUserScript* relay_script =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, relay_world, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, relay_script);
  webkit_user_script_unref(relay_script);

  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ov", relay_world);
  g_signal_connect(manager, "script-message-with-reply-received::ov", G_CALLBACK(on_script_message), this);

  WebKitUserScript* entry = webkit_user_script_new(page_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, entry);
  webkit_user_script_unref(entry);
}

void Channel::register_scheme(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, channel_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, channel_scheme);
  webkit_web_context_register_uri_scheme(context, channel_scheme, on_channel_request,
                                         new SchemeData{this, &windows_},
                                         [](gpointer data) { delete static_cast<SchemeData*>(data); });
}

void Channel::run_job(Job job, Done done) {
  g_thread_pool_push(pool_, new Task{std::move(job), std::move(done)}, nullptr);
}

namespace {

// A reading the page has not come back for in this long is dropped, and so is
// the oldest beyond this many: a page that went away holds no file open for long.
constexpr std::int64_t reading_lifetime_us = 60 * G_USEC_PER_SEC;
constexpr std::size_t readings_kept = 64;

}  // namespace

std::uint64_t Channel::keep_reading(Reading reading) {
  std::int64_t now = g_get_monotonic_time();
  std::erase_if(readings_, [now](const auto& kept) { return now - kept.second.kept_at > reading_lifetime_us; });
  if (readings_.size() >= readings_kept) readings_.erase(readings_.begin());
  std::uint64_t id = next_reading_++;
  readings_.emplace(id, KeptReading{std::move(reading), now});
  return id;
}

std::optional<Channel::Reading> Channel::take_reading(std::uint64_t id, const std::string& label) {
  auto kept = readings_.find(id);
  if (kept == readings_.end() || kept->second.reading.label != label) return std::nullopt;
  Reading reading = std::move(kept->second.reading);
  readings_.erase(kept);
  return reading;
}

std::string Channel::refusal(const std::string& label) {
  ShellWindow* entry = windows_.find(label);
  if (entry && entry->channel) {
    const char* uri = webkit_web_view_get_uri(entry->view);
    if (uri && std::string_view(uri).rfind("orvane://localhost/", 0) == 0) return {};
  }
  return "not_allowed: this page cannot call the shell";
}

void Channel::run(CommandRequest request, Done done) {
  std::optional<Result<Prepared>> prepared = table_.prepare(request);
  if (!prepared) return done(CommandAnswer::fail(command_not_found_text(request.name)));
  if (!*prepared) return done(CommandAnswer::fail(prepared->error()));
  Prepared& ready = prepared->value();
  if (ready.runs == Runs::main) return done(ready.job());
  g_thread_pool_push(pool_, new Task{std::move(ready.job), std::move(done)}, nullptr);
}

namespace {

std::string fresh_key() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without randomness no window could be told from another.
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void Channel::hand_key(WebKitWebView* view) {
  std::string label = windows_.label_of(view);
  ShellWindow* entry = windows_.find(label);
  std::string key;
  if (entry && refusal(label).empty()) key = fresh_key();
  if (entry) entry->channel_key = key;
  std::string script = "window.__ovChannelKey && window.__ovChannelKey(" +
                       (key.empty() ? std::string("null") : "'" + key + "'") + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), relay_world,
                                      nullptr, nullptr, nullptr, nullptr);
}

std::string Channel::label_for_key(std::string_view key) {
  if (key.empty()) return {};
  for (const auto& [label, entry] : windows_.all())
    if (!entry->channel_key.empty() && same_text(entry->channel_key, key)) return label;
  return {};
}
