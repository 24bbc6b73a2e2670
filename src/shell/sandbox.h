#pragma once

#include <functional>

#include <webkit2/webkit2.h>

// WebKit's sandbox around the web processes: on wherever it can run, decided
// without a process on the start path (core/sandbox_plan.h says how).

// Reads what is installed, and what this boot remembers. Only where a failure
// was remembered does it start bubblewrap on `true`, beside the rest of
// start-up. Call first thing, before any thread starts.
void begin_sandbox_choice();

// Before the context starts its first web process: the sandbox on, or off with
// the reason said once on stderr.
void apply_sandbox(WebKitWebContext* context);

// Runs when WebKit could not start a process in a sandbox nobody had seen work:
// it starts the program again (and returns only when it could not).
using SandboxFallBack = std::function<void()>;

// From before the first web process starts until `page` shows it running:
// WebKit ends the program when it cannot start a process in the sandbox, and
// when bubblewrap then cannot make a sandbox here, this boot remembers it and
// `fall_back` starts the program again, which runs without it. Any other fatal
// error goes on as it would. Nothing when the sandbox is off or was checked.
void guard_first_sandboxed_start(SandboxFallBack fall_back);
void end_guard_when_running(WebKitWebView* page);
