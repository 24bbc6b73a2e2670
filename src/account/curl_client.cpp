/*
 * Sends one HTTPS request per call through a fresh libcurl easy handle and gathers the status,
 * headers and body into an HttpResponse. send configures the handle. libcurl then calls on_header
 * and on_body, and both fill one Transfer: headers are kept by lower-case name with their first
 * value, and the body is capped at the request's max_body, handed to the request's sink when it
 * has one, and reported to its progress callback. All handles of one client join a Shared object,
 * made on first use, which holds libcurl's DNS and TLS-session caches behind one mutex per lock
 * kind. A body over the limit comes back as an answer with body_too_long set and an empty body,
 * and any other transfer failure as a "network: " error.
 */
#include "account/curl_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <utility>

#include "account/website.h"
#include "core/byte_streams.h"

namespace {

// curl_global_init must finish before any handle is made. call_once makes concurrent first callers
// wait for the one call.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Gives the first variable that is set and non-empty, in the order named. An empty value counts as
// unset, so ALL_PROXY="" with HTTP_PROXY=x gives x. Gives none when every name is unset or empty.
std::optional<std::string> first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Per-send state reached by both callbacks through libcurl's user pointer. It lives on send's
// stack, so request stays valid for the whole transfer. received counts body bytes so far, and
// sized records that the one-time reservation has been tried.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::size_t received = 0;
  bool sized = false;
};

std::string lower(std::string text) {
  // Passing each byte through unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// libcurl calls this once per header line, including status lines and the blank line that ends the
// headers. Returning the full length tells libcurl the line was taken.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line (after an interim 1xx answer or a proxy's CONNECT) starts
  // the headers over.
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();
    return line.size();
  }
  std::size_t colon = line.find(':');
  // Lines with no colon, such as the closing blank line, are skipped.
  if (colon == std::string_view::npos) return line.size();
  std::string name = lower(std::string(line.substr(0, colon)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  // try_emplace keeps an earlier entry, so a header sent twice keeps its first value.
  transfer->response.headers.try_emplace(std::move(name), value);
  return line.size();
}

// libcurl calls this for each body chunk. Returning anything but n, here CURL_WRITEFUNC_ERROR,
// aborts the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string& body = transfer->response.body;
  // The check is against the running total, and exactly max_body bytes pass. With max_body 100,
  // chunks of 60 and 40 are taken, and one more byte fails.
  if (transfer->received + n > transfer->request->max_body) {
    transfer->response.body_too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->received += n;
  if (transfer->request->progress) {
    auto it = transfer->response.headers.find("content-length");
    // total is 0 when no length was given, and strtoull also gives 0 for text that is not a
    // number.
    std::uint64_t total = it == transfer->response.headers.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
    transfer->request->progress(transfer->received, total);
  }
  // With a sink, the bytes go only to it and body stays empty. A sink returning false aborts the
  // transfer.
  if (transfer->request->sink) return transfer->request->sink(std::string_view(data, n)) ? n : CURL_WRITEFUNC_ERROR;
  if (!transfer->sized) {
    transfer->sized = true;
    // One allocation for an answer that says its length up front.
    auto it = transfer->response.headers.find("content-length");
    if (it != transfer->response.headers.end()) {
      unsigned long long length = std::strtoull(it->second.c_str(), nullptr, 10);
      // A claimed length above max_body reserves nothing, so the header alone cannot force an
      // allocation over the limit.
      if (length <= transfer->request->max_body) {
        body.reserve(length);
        prefer_large_pages(body.data(), body.capacity());
      }
    }
  }
  body.append(data, n);
  return n;
}

}  // namespace

// Share handle joined by every easy handle of one client, so they reuse resolved names and TLS
// sessions. libcurl calls the lock functions around each use, and locks holds one mutex per
// curl_lock_data value, indexed by it.
struct CurlHttpClient::Shared {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    // The unary plus turns each captureless lambda into a plain function pointer, the form
    // curl_share_setopt takes through its varargs.
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Shared*>(user)->locks[data].lock();
    });
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<Shared*>(user)->locks[data].unlock();
    });
  }
  // Each easy handle made by send is cleaned up before send returns, so none still uses the share
  // here.
  ~Shared() { curl_share_cleanup(handle); }
};

std::shared_ptr<CurlHttpClient> CurlHttpClient::for_website() {
  // Uses a 60-second limit, proxies from the process environment, and the default certificates.
  return std::make_shared<CurlHttpClient>(Options{website_user_agent(), std::chrono::milliseconds(60'000),
                                                  process_env(), std::nullopt});
}

CurlHttpClient::CurlHttpClient(Options options) : options_(std::move(options)) {}

CurlHttpClient::~CurlHttpClient() = default;

CurlHttpClient::Shared& CurlHttpClient::shared() {
  // Made once per client even when several threads send at once. global_init runs first because
  // curl_share_init needs libcurl initialised.
  std::call_once(shared_once_, [this] {
    global_init();
    shared_ = std::make_unique<Shared>();
  });
  return *shared_;
}

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& request) {
  Shared& shared = this->shared();
  // Each call makes and frees its own easy handle, so concurrent sends share only the Shared
  // caches.
  CURL* curl = curl_easy_init();
  if (!curl) return Error{"network: the HTTP client could not start"};
  Transfer transfer;
  transfer.request = &request;
  // libcurl writes its detailed message here on failure. Zeroing it lets an empty first byte mean
  // that nothing was written.
  char description[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_SHARE, shared.handle);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.time_limit.count()));
  // Without signals, timeouts stay usable in a threaded program.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, description);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Without ca_file, libcurl's default certificate store decides.
  if (options_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file->c_str());

  // libcurl's own reading of the environment does not take HTTP_PROXY for an
  // https address, nor ALL_PROXY ahead of the others: name the proxy ourselves,
  // and an empty one when none is set so that libcurl looks no further.
  const EnvLookup& env = options_.env;
  std::string proxy, no_proxy;
  if (env) {
    proxy = first_set(env, {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
                .value_or("");
    no_proxy = first_set(env, {"NO_PROXY", "no_proxy"}).value_or("");
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());

  curl_slist* headers = nullptr;
  // Each header is sent as "name: value". curl_slist_append copies the text, so the temporary
  // string may end.
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // An upload goes at once rather than after a second of waiting for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  // Any method other than "POST" is sent as a GET, and the request body is then left out.
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy. request.body is borrowed for the whole call, and the explicit size
    // lets an empty body still make a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // status stays 0 when no answer arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  std::string failure = description[0] ? description : curl_easy_strerror(code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // Checked before code, because the write callback's abort makes curl_easy_perform fail. An
  // oversized body is still an answer, with its bytes released.
  if (transfer.response.body_too_long) {
    transfer.response.body.clear();
    transfer.response.body.shrink_to_fit();
    return std::move(transfer.response);
  }
  if (code != CURLE_OK) return Error{"network: " + failure};
  return std::move(transfer.response);
}
