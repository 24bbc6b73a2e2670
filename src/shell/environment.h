#pragma once

// Every process-environment adjustment WebKitGTK needs, in one place, each with
// its reason. Runs first thing, before GTK or WebKit start.
void apply_environment_workarounds();
