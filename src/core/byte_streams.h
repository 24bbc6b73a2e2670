#pragma once

// Bytes between the shell and a page's web process, on a stream socket: a byte
// answer going out as the extension reads it, a raw body coming in as the
// extension writes it. Neither is ever held whole on this side, and neither
// end waits forever on the other.

#include <cstdint>
#include <memory>

#include "core/commands.h"
#include "core/result.h"
#include "webext/large_pages.h"  // prefer_large_pages, for big fresh buffers

// Sends `answer` (a byte answer) on `socket` as the records the extension
// reads: a version, its pieces and done; a version again when the source
// changed while it was read; failed with the error when it could not be read.
// The error is why the stream itself could not be finished (the page went
// away or stopped reading). Does not close `socket`.
Status send_byte_answer(int socket, const CommandAnswer& answer, int idle_ms);

// A raw body arriving on `socket`, `size` bytes long. Takes the descriptor.
std::shared_ptr<BodyStream> socket_body(int socket, std::uint64_t size, int idle_ms);

// Reads `body` to its end into `out`, written with `write`; the body's error or
// the writer's, as the writer's failure text. For bodies that go to a file.
using ChunkWriter = std::function<std::optional<std::string>(const char* data, std::size_t size)>;
std::optional<std::string> copy_body(BodyStream& body, const ChunkWriter& write);
