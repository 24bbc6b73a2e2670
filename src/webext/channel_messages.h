#pragma once

// What the shell and its web-process extension say to each other: the one
// definition both sides compile. Plain constants only, so that the extension,
// which links nothing of ours, can include it.

#include <fcntl.h>

namespace channel_message {

// The app's origin; the extension gets it as its initialization data, a
// GVariant of `init_type`.
inline constexpr const char* init_type = "(s)";

// A page's call, from the web page to its view.
//   t  the calling frame's id
//   s  the security origin of the frame's document
//   s  the command's name
//   s  the arguments as JSON text; empty when the call has a byte body
//   s  the request headers as a JSON object text
//   b  whether the call has a byte body: then the fd list holds one sealed memfd
inline constexpr const char* call = "ov.call";
inline constexpr const char* call_type = "(tssssb)";

// The reply to a call.
//   u  an AnswerKind
//   s  json: the value as JSON text; error: the error string; bytes: empty
//   t  bytes: the size of the sealed memfd that is the fd list's only entry
inline constexpr const char* answer = "ov.answer";
inline constexpr const char* answer_type = "(ust)";

// An event the shell pushes into a page, from the view to the page.
//   s  a script for the page's main frame, run only while its document has
//      the app's origin
inline constexpr const char* event = "ov.event";
inline constexpr const char* event_type = "(s)";

enum AnswerKind : unsigned { json = 0, bytes = 1, error = 2 };

// Seals every memfd carries before it is handed over: neither side can change
// the bytes or the size the other is reading.
inline constexpr int required_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// The refusal for a caller that may not call the shell.
inline constexpr const char* refusal = "not_allowed: this page cannot call the shell";

}  // namespace channel_message
