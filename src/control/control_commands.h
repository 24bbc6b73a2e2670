#pragma once

#include <memory>

#include "core/commands.h"
#include "core/state.h"

// ov_control_start, _stop, _server, _new_token, _drop_session and _reply.
void register_control_commands(CommandTable& table, std::shared_ptr<States> states);
