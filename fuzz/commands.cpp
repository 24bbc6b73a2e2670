// Every command's argument extraction, and the byte path's request headers, as
// a page could send them to a shell whose person has granted nothing. A call
// is rejected with an error or prepared; a prepared call may then run, but no
// path command reaches the disk and nothing becomes granted.
//
// Input: a command name (one not handled picks a handled one by its bytes), a
// line "--", request headers one "name: value" a line as the page sends them,
// a line "--", then the JSON arguments, or the raw body when the headers say
// "x-ov-body: raw".

#include <algorithm>
#include <cctype>
#include <numeric>

#include "core/config.h"
#include "core/core_commands.h"
#include "core/json_read.h"
#include "files/file_commands.h"
#include "files/launch.h"
#include "files/test_support.h"
#include "fuzz.h"

namespace {

struct Shell {
  files_test::FakeWindows windows;
  files_test::FakeDialogs dialogs;
  std::shared_ptr<States> states = std::make_shared<States>();
  std::shared_ptr<Grants> grants = std::make_shared<Grants>(std::nullopt);
  CommandTable table;
  std::vector<std::string> names;

  Shell() {
    windows.labels = {"main", "app-draxel-1"};
    states->manage(std::make_shared<ShellConfig>());
    states->manage(grants);
    states->manage(std::make_shared<Launch>(grants, windows));
    register_core_commands(table, states, windows);
    register_file_commands(table, states, dialogs);
    register_launch_commands(table, states);
    names = table.names();
  }
};

// The headers as the channel hands them on: names in lower case, the last of a
// repeated name kept.
std::map<std::string, std::string> header_map(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view line : fuzz::lines(text)) {
    std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[name] = std::string(line.substr(colon + 2));
  }
  return out;
}

bool is_path_refusal(const CommandAnswer& answer) {
  return answer.kind == CommandAnswer::Kind::error &&
         (answer.error == not_allowed_text || answer.error == "missing path" || answer.error == "expected raw bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static Shell shell;
  std::vector<std::string_view> input = fuzz::parts(fuzz::input(data, size), 3);

  std::string name(input[0]);
  if (!std::binary_search(shell.names.begin(), shell.names.end(), name)) {
    std::size_t pick = std::accumulate(name.begin(), name.end(), std::size_t{0},
                                       [](std::size_t sum, char c) { return sum + static_cast<unsigned char>(c); });
    name = shell.names[pick % shell.names.size()];
  }

  CommandRequest request(name, "main");
  std::map<std::string, std::string> headers = header_map(input[1]);
  bool raw = headers["x-ov-body"] == "raw";
  headers.erase("x-ov-body");
  if (raw) {
    headers.erase("x-ov-length");
    request.raw = RawBody{std::string(input[2]), std::move(headers), nullptr};
  } else {
    request.headers = std::move(headers);
    std::optional<nlohmann::json> args = read_json(input[2]);
    if (!args) return 0;  // the channel refuses text that is not JSON before any command sees it
    request.args = std::move(*args);
  }

  std::optional<Result<Prepared>> prepared = shell.table.prepare(request);
  FUZZ_CHECK(prepared.has_value());
  if (!*prepared) {
    FUZZ_CHECK(!prepared->error().empty());
    return 0;
  }
  CommandAnswer answer = (*prepared)->job();
  shell.dialogs.asked.clear();
  if (name == "ov_read_file" || name == "ov_write_file" || name == "ov_stat" || name == "ov_list_dir")
    FUZZ_CHECK(is_path_refusal(answer));
  GrantList granted = shell.grants->list();
  FUZZ_CHECK(granted.files.empty() && granted.dirs.empty());
  return 0;
}
