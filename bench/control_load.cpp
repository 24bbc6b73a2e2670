// Loopback load for bench/control: N clients, each on one keep-alive connection,
// POST a small JSON-RPC message in a loop for a fixed time. Prints one JSON line
// per concurrency: requests per second and latency percentiles.
//
//   bench-control-load endpoint PORT TOKEN SECONDS   the shell's control endpoint
//   bench-control-load echo SECONDS                  a plain echo server on the same
//                                                     library, in this process
#include <curl/curl.h>
#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Holds one request's upload across the several calls libmicrohttpd makes for it; it lives in
// req_cls from the first call until completed deletes it.
struct Body {
  std::string data;
};

// Runs in three phases per request: the first call only allocates the Body, later calls append
// upload chunks, and the call with no upload left answers with the whole body echoed back.
MHD_Result echo(void*, MHD_Connection* connection, const char*, const char*, const char*, const char* upload,
                size_t* upload_size, void** req_cls) {
  auto* body = static_cast<Body*>(*req_cls);
  if (!body) {
    *req_cls = new Body;
    return MHD_YES;
  }
  // Zeroing upload_size marks the chunk as consumed, so the library moves on instead of handing
  // the same bytes again.
  if (*upload_size) {
    body->data.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  // MUST_COPY gives the response its own copy of the bytes, so completed may free the Body before
  // the response is sent.
  MHD_Response* response =
      MHD_create_response_from_buffer(body->data.size(), body->data.data(), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(response, "Content-Type", "application/json");
  MHD_Result result = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return result;
}

// Runs for every request that ends, answered or aborted, so a Body is never left behind; the
// termination code is ignored.
void completed(void*, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
  delete static_cast<Body*>(*req_cls);
  *req_cls = nullptr;
}

// Returning the full count tells curl every byte was taken; a smaller value would make curl fail
// the transfer.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Only 200 answers add a latency, so the percentiles leave out failures.
struct Figures {
  long requests = 0;
  long failures = 0;
  std::vector<double> latencies_ms;
};

// Each thread writes only its own slot in each, so no locking is needed; the slots are merged
// after every thread has joined. A request started just before the deadline still finishes, so a
// run can last longer than seconds.
Figures run(const std::string& url, const std::string& host, const std::string& token, int clients, double seconds) {
  std::vector<Figures> each(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Figures& mine = each[static_cast<size_t>(c)];
      CURL* curl = curl_easy_init();
      std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
      curl_slist* headers = nullptr;
      headers = curl_slist_append(headers, ("Host: " + host).c_str());
      headers = curl_slist_append(headers, "Content-Type: application/json");
      // A different session per client, so concurrent clients do not share one session.
      headers = curl_slist_append(headers, ("X-Orvane-Session: bench-" + std::to_string(c)).c_str());
      if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
      // Keeps a proxy from the environment off the loopback requests.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
      while (Clock::now() < until) {
        Clock::time_point start = Clock::now();
        long status = 0;
        // A transport error leaves status at 0, so it counts as a failure.
        if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (status == 200) {
          ++mine.requests;
          mine.latencies_ms.push_back(ms);
        } else {
          ++mine.failures;
        }
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    });
  }
  for (auto& t : threads) t.join();
  Figures all;
  for (auto& f : each) {
    all.requests += f.requests;
    all.failures += f.failures;
    all.latencies_ms.insert(all.latencies_ms.end(), f.latencies_ms.begin(), f.latencies_ms.end());
  }
  return all;
}

// Sorts in place and picks index floor(p·n), clamped to the last element: 200 samples give index
// 100 for p50 and 198 for p99; an empty set gives 0.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int port = 0;
  std::string token;
  double seconds = 0;
  MHD_Daemon* daemon = nullptr;
  if (mode == "endpoint" && argc == 5) {
    port = std::atoi(argv[2]);
    token = argv[3];
    seconds = std::atof(argv[4]);
  } else if (mode == "echo" && argc == 3) {
    seconds = std::atof(argv[2]);
    // Port 0 lets the kernel pick a free loopback port, which is read back once the daemon is
    // running.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The endpoint's own server settings, without the endpoint.
    daemon = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                                  MHD_USE_ITC,
                              0, nullptr, nullptr, &echo, nullptr, MHD_OPTION_SOCK_ADDR, &address,
                              MHD_OPTION_CONNECTION_LIMIT, 128u, MHD_OPTION_NOTIFY_COMPLETED, &completed, nullptr,
                              MHD_OPTION_END);
    if (!daemon) return 1;
    port = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
  } else {
    std::fprintf(stderr, "usage: %s endpoint PORT TOKEN SECONDS | echo SECONDS\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string url = "http://" + host + "/control";
  // Each concurrency level runs separately against the same server and prints its own line.
  for (int clients : {1, 16, 64}) {
    Figures f = run(url, host, token, clients, seconds);
    // Requests per second divide by the requested seconds, not by the measured run time.
    std::printf("{\"clients\":%d,\"rps\":%.1f,\"p50\":%.3f,\"p99\":%.3f,\"failures\":%ld}\n", clients,
                static_cast<double>(f.requests) / seconds, percentile(f.latencies_ms, 0.5),
                percentile(f.latencies_ms, 0.99), f.failures);
    std::fflush(stdout);
  }
  if (daemon) MHD_stop_daemon(daemon);
  curl_global_cleanup();
  return 0;
}
