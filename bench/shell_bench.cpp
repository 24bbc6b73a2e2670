// The shell with extra commands for the benches.
//   bench_sink:   a raw body in, answers null; an `x-bench-size` header, when
//                 given, must match the body's size, so a cut body shows.
//   bench_source: {size}, answers that many bytes on the byte path.
//   bench_push:   {count, via}, pushes `count` small events into the calling
//                 window, via "eval" (the shell's push today) or "message"
//                 (a user message its web-process extension runs), then
//                 answers null.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/byte_streams.h"
#include "core/page_events.h"
#include "shell/app.h"
#include "shell/windows.h"
#include "webext/channel_messages.h"

namespace {

std::string bench_event(std::uint64_t seq, std::uint64_t count) {
  nlohmann::ordered_json event{{"kind", "bench"}, {"seq", seq}, {"count", count}};
  return "window.__ovBenchEvent&&window.__ovBenchEvent(" + event.dump() + ")";
}

void add_bench_commands(CommandTable& table, GtkWindows& windows) {
  table.add("bench_push", Runs::main, [&windows](const CommandRequest& request) -> Result<Job> {
    auto count = request.args.find("count");
    auto via = request.args.find("via");
    if (count == request.args.end() || !count->is_number_unsigned() || via == request.args.end() ||
        !via->is_string() || (*via != "eval" && *via != "message"))
      return Error{"bench_push takes {count, via}: an event count and \"eval\" or \"message\""};
    return Job([&windows, label = request.label, n = count->get<std::uint64_t>(), message = *via == "message"] {
      ShellWindow* entry = windows.find(label);
      if (!entry) return CommandAnswer::fail("bench_push: the calling window is gone");
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string script = bench_event(i, n);
        if (!message) {
          push_page_event(windows, label, std::move(script));
          continue;
        }
        GVariant* params = g_variant_new(channel_message::event_type, script.c_str());
        webkit_web_view_send_message_to_page(entry->view, webkit_user_message_new(channel_message::event, params),
                                             nullptr, nullptr, nullptr);
      }
      return CommandAnswer::of(nullptr);
    });
  });

  table.add("bench_sink", Runs::task, [](CommandRequest& request) -> Result<Job> {
    if (!request.raw) return Error{"bench_sink takes a raw body"};
    auto body = std::make_shared<RawBody>(std::move(*request.raw));
    return Job([body] {
      // Read as it arrives, and dropped.
      std::uint64_t size = body->bytes.size();
      if (body->stream) {
        std::optional<std::string> failed =
            copy_body(*body->stream, [&size](const char*, std::size_t n) -> std::optional<std::string> {
              size += n;
              return std::nullopt;
            });
        if (failed) return CommandAnswer::fail(*failed);
      }
      auto expected = body->headers.find("x-bench-size");
      if (expected != body->headers.end() && expected->second != std::to_string(size))
        return CommandAnswer::fail("bench_sink: " + std::to_string(size) + " bytes arrived, " + expected->second +
                                   " were sent");
      return CommandAnswer::of(nullptr);
    });
  });

  table.add(
      "bench_source", Runs::task,
      [](const CommandRequest& request) -> Result<Job> {
        auto size = request.args.find("size");
        if (size == request.args.end() || !size->is_number_unsigned())
          return Error{"bench_source takes {size}: a byte count"};
        std::uint64_t count = size->get<std::uint64_t>();
        if (count > (std::uint64_t{1} << 30)) return Error{"bench_source: at most 1 GiB"};
        // The bytes are made in the job, as a real source would produce them.
        return Job([count] { return CommandAnswer::raw(std::string(count, 'x')); });
      },
      /*raw_answer=*/true);
}

}  // namespace

int main(int argc, char** argv) { return run_shell(argc, argv, add_bench_commands); }
