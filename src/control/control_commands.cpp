/*
 * Registers the ov_control_* commands, each running on the main thread. Each handler looks up the
 * Control state and reads its arguments when the request arrives, failing early if either is
 * missing. It then returns a Job that calls one Control method with the calling window's label and
 * turns its Result or Status into a CommandAnswer.
 */
#include "control/control_commands.h"

#include "control/control.h"
#include "core/args.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Server info reads running, url, port, token.
CommandAnswer answer_of(const Result<json>& result) {
  // Copies only the four known keys, in fixed order; a stopped server gives just {"running":
  // false}.
  if (!result) return CommandAnswer::fail(result.error());
  const json& info = *result;
  ordered_json out;
  for (const char* key : {"running", "url", "port", "token"})
    if (info.contains(key)) out[key] = info[key];
  return CommandAnswer::of(out);
}

using Call = std::function<CommandAnswer(control::Control&, const std::string& caller)>;

void add(CommandTable& table, const char* name, std::shared_ptr<States> states, Call call) {
  // The state is looked up per request, so an unmanaged Control yields an error before any Job
  // exists.
  table.add(name, Runs::main, [states, call](const CommandRequest& request) -> Result<Job> {
    auto state = states->get<control::Control>();
    if (!state) return Error{"state not managed"};
    return Job([state, call, caller = request.label] { return call(*state, caller); });
  });
}

}  // namespace

void register_control_commands(CommandTable& table, std::shared_ptr<States> states) {
  using control::Control;
  add(table, "ov_control_start", states, [](Control& c, const std::string& caller) { return answer_of(c.start(caller)); });
  add(table, "ov_control_server", states,
      [](Control& c, const std::string& caller) { return answer_of(c.server(caller)); });
  add(table, "ov_control_stop", states, [](Control& c, const std::string& caller) {
    Status done = c.stop(caller);
    return done ? CommandAnswer::of(nullptr) : CommandAnswer::fail(done.error());
  });
  add(table, "ov_control_new_token", states, [](Control& c, const std::string& caller) {
    Result<std::string> token = c.new_token(caller);
    return token ? CommandAnswer::of(*token) : CommandAnswer::fail(token.error());
  });

  table.add("ov_control_drop_session", Runs::main, [states](const CommandRequest& request) -> Result<Job> {
    auto state = states->get<Control>();
    if (!state) return Error{"state not managed"};
    auto id = Args(request).string("id");
    if (!id) return Error{id.error()};
    return Job([state, caller = request.label, id = *id] {
      Result<bool> removed = state->drop_session(caller, id);
      return removed ? CommandAnswer::of(*removed) : CommandAnswer::fail(removed.error());
    });
  });

  table.add("ov_control_reply", Runs::main, [states](const CommandRequest& request) -> Result<Job> {
    auto state = states->get<Control>();
    if (!state) return Error{"state not managed"};
    Args args(request);
    auto id = args.any("id");
    if (!id) return Error{id.error()};
    // Accepts only non-negative integers; -1, 3.0 or "3" are refused with a message naming the
    // given type.
    if (!id->is_number_integer() || (!id->is_number_unsigned() && id->get<std::int64_t>() < 0))
      return args.invalid("id", "invalid type: " + json_type_phrase(*id) + ", expected an unsigned integer");
    std::uint64_t relay = id->get<std::uint64_t>();
    json answer = nullptr;
    // An absent answer stays null, which reply treats as the hub choosing not to answer.
    if (request.args.is_object() && request.args.contains("answer")) answer = request.args["answer"];
    auto missing = args.optional_boolean("missing");
    if (!missing) return Error{missing.error()};
    // missing defaults to false when not given.
    return Job([state, caller = request.label, relay, answer = std::move(answer), missing = missing->value_or(false)] {
      Status done = state->reply(caller, relay, answer, missing);
      return done ? CommandAnswer::of(nullptr) : CommandAnswer::fail(done.error());
    });
  });
}
