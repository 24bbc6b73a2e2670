// The shell with two extra commands for the channel bench's bulk figures.
//   bench_sink:   a raw body in, answers null; an `x-bench-size` header, when
//                 given, must match the body's size, so a cut body shows.
//   bench_source: {size}, answers that many bytes on the byte path.
#include <cstdint>
#include <string>

#include "core/byte_streams.h"
#include "shell/app.h"

namespace {

void add_bench_commands(CommandTable& table) {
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
