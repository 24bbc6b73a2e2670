#pragma once

#include <memory>

#include "account/account.h"
#include "core/commands.h"
#include "core/platform.h"
#include "core/state.h"

// ov_account_status, ov_account_sign_in, ov_account_cancel, ov_account_sign_out,
// ov_account_open_device (tasks), ov_account_window (UI thread) and
// ov_cloud_request (a task on the byte path).
void register_account_commands(CommandTable& table, std::shared_ptr<States> states, Windows& windows);

// The sign-in window: one window labelled "account" showing the shell's own page.
WindowSpec account_window_spec(const States& states, const Account& account);

// Pushes the account event into every window there is.
void push_account_event(Windows& windows, const AccountStatus& status);
