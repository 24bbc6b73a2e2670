#pragma once

// What the shell and its web-process extension say to each other: the one
// definition both sides compile. Plain constants only, so that the extension,
// which links nothing of ours, can include it.

#include <cstdint>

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
//   b  whether the call has a byte body: then the fd list holds one end of a
//      stream socket that carries exactly the body's bytes
//   t  the body's size
inline constexpr const char* call = "ov.call";
inline constexpr const char* call_type = "(tssssbt)";

// The reply to a call.
//   u  an AnswerKind
//   s  json: the value as JSON text; error: the error string; bytes: empty
// A bytes answer comes on the stream socket that is the fd list's only entry,
// as records (see below).
inline constexpr const char* answer = "ov.answer";
inline constexpr const char* answer_type = "(us)";

// An event the shell pushes into a page, from the view to the page.
//   s  a script for the page's main frame, run only while its document has
//      the app's origin
inline constexpr const char* event = "ov.event";
inline constexpr const char* event_type = "(s)";

enum AnswerKind : unsigned { json = 0, bytes = 1, error = 2 };

// The records of a byte answer's stream, each a tag byte and what follows it,
// numbers in the machine's own byte order (both ends are one machine):
//   version  u64 size: the answer starts again, as an array of `size` bytes;
//            whatever came before is dropped (a file that changed while it
//            was read)
//   part     u64 size: the current array is whole, and the answer goes on in
//            a further array of `size` bytes
//   piece    u32 count, then that many bytes of the current array
//   done     the current version is whole, and is the answer: its one array,
//            or a JavaScript array of its arrays when it has parts
//   failed   u32 count, then the error's text: the answer failed
enum StreamTag : std::uint8_t { version = 'V', part = 'S', piece = 'P', done = 'D', failed = 'F' };
inline constexpr std::uint32_t stream_piece_limit = std::uint32_t{4} << 20;

// How long either end of a stream waits for the other to move before it gives up.
inline constexpr int stream_idle_ms = 30000;

// The refusal for a caller that may not call the shell.
inline constexpr const char* refusal = "not_allowed: this page cannot call the shell";

}  // namespace channel_message
