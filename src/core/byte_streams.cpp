/*
 * Moves command bytes over a stream socket in both directions, sending by non-blocking I/O. A byte
 * answer is written as tagged records (version, part, piece, done, failed). A source that changes
 * is re-sent from a new version record, for up to four passes. An incoming body is read no further
 * than its declared size. Every stall waits in poll for at most idle_ms and then gives up.
 * send_byte_answer and copy_body use one 1 MiB buffer per thread, so neither may run inside the
 * other on the same thread.
 */
#include "core/byte_streams.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "webext/channel_messages.h"

namespace {

namespace msg = channel_message;

// The size of each piece sent and of each read from a body: one buffer per
// worker thread, so that it is warm from the second transfer on.
constexpr std::size_t chunk = std::size_t{1} << 20;

// Allocated on each thread's first call and reused by every later call on that thread.
char* chunk_buffer() {
  thread_local std::vector<char> buffer(chunk);
  return buffer.data();
}

// Waits until `socket` can do `events`; false when the other end has not moved
// for `idle_ms`, or is gone.
bool wait_for(int socket, short events, int idle_ms) {
  // A timeout (0) or a poll error other than EINTR returns false. Hang-ups and socket errors count
  // as ready, so the next send or recv is what reports them.
  pollfd one{socket, events, 0};
  while (true) {
    int n = ::poll(&one, 1, idle_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

class Sender {
 public:
  Sender(int socket, int idle_ms) : socket_(socket), idle_ms_(idle_ms) {}

  bool bytes(const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of a signal. MSG_DONTWAIT keeps
      // every wait inside wait_for, so each stall is bounded by idle_ms and the limit restarts
      // after any progress.
      ssize_t n = ::send(socket_, at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(socket_, POLLOUT, idle_ms_)) return false;
        continue;
      }
      // A send of zero bytes or any other error ends the transfer.
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool tag(msg::StreamTag tag) {
    auto byte = static_cast<std::uint8_t>(tag);
    return bytes(&byte, 1);
  }
  // Sizes and counts go out as the raw bytes of the integer, in host byte order.
  bool version(std::uint64_t size) { return tag(msg::version) && bytes(&size, sizeof size); }
  bool part(std::uint64_t size) { return tag(msg::part) && bytes(&size, sizeof size); }
  bool piece(const char* data, std::size_t size) {
    auto count = static_cast<std::uint32_t>(size);
    return tag(msg::piece) && bytes(&count, sizeof count) && bytes(data, size);
  }
  bool failed(std::string_view text) {
    // Error text is cut to stream_piece_limit so that its count matches the bytes that follow.
    auto count = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), msg::stream_piece_limit));
    return tag(msg::failed) && bytes(&count, sizeof count) && bytes(text.data(), count);
  }

 private:
  int socket_;
  int idle_ms_;
};

Status gone() { return Error{"the page stopped reading the answer"}; }

// How often a source that keeps changing is read again before the read fails.
constexpr int passes = 4;

}  // namespace

Status send_byte_answer(int socket, const CommandAnswer& answer, int idle_ms) {
  Sender out(socket, idle_ms);
  // Held bytes are written as one version, then pieces of at most 1 MiB, then done. 1048581 bytes
  // go out as V1048581 P1048576 P5 D.
  if (!answer.rest) {
    std::string_view bytes = answer.bytes;
    if (!out.version(bytes.size())) return gone();
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
      if (!out.piece(bytes.data() + at, std::min(chunk, bytes.size() - at))) return gone();
    return out.tag(msg::done) ? ok_status() : gone();
  }

  ByteSource& source = *answer.rest;
  char* buffer = chunk_buffer();
  // After begin_pass, every exit calls end_pass, whether it succeeds, fails or breaks out early.
  for (int pass = 0; pass < passes; ++pass) {
    Result<std::uint64_t> size = source.begin_pass();
    if (!size) {
      source.end_pass();
      // A source error reaches the page as a failed record, and the status stays ok because the
      // stream itself finished. gone is returned only when the socket fails.
      return out.failed(size.error()) ? ok_status() : gone();
    }
    // A split counts only when it falls strictly inside the size, and 0 means no split. With a
    // split of 4 and a size of 7 the records are V4, pieces, S3, pieces.
    const std::uint64_t split = source.split() < *size ? source.split() : 0;
    if (!out.version(split ? split : *size)) {
      source.end_pass();
      return gone();
    }
    std::uint64_t sent = 0;
    while (sent < *size) {
      // Pieces stop at the split, so sent lands exactly on it and the part record goes out once.
      if (split && sent == split && !out.part(*size - split)) {
        source.end_pass();
        return gone();
      }
      // A piece never crosses into the next part.
      std::uint64_t end = split && sent < split ? split : *size;
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - sent));
      Result<std::size_t> got = source.read_into(sent, buffer, want);
      if (!got) {
        source.end_pass();
        return out.failed(got.error()) ? ok_status() : gone();
      }
      // A read of zero before the size is reached ends the pass; sent is then short of size, so
      // another pass begins with a new version.
      if (*got == 0) break;  // it shrank: read again
      if (!out.piece(buffer, *got)) {
        source.end_pass();
        return gone();
      }
      sent += *got;
    }
    // Done is sent only when end_pass reports the source stable and every byte was sent. Otherwise
    // the loop starts over with a new version, which the reader treats as replacing earlier bytes.
    if (source.end_pass() && sent == *size) return out.tag(msg::done) ? ok_status() : gone();
  }
  return out.failed("the file kept changing while it was read; try again") ? ok_status() : gone();
}

namespace {

// Owns the descriptor and closes it on destruction; copying is deleted so it is never closed
// twice.
class SocketBody final : public BodyStream {
 public:
  SocketBody(int socket, std::uint64_t size, int idle_ms) : socket_(socket), size_(size), idle_ms_(idle_ms) {}
  ~SocketBody() override { ::close(socket_); }
  SocketBody(const SocketBody&) = delete;
  SocketBody& operator=(const SocketBody&) = delete;

  std::uint64_t size() const override { return size_; }

  Result<std::size_t> read(char* into, std::size_t count) override {
    // Once the declared size is read, no more is read, so extra bytes the page sent stay unread on
    // the socket.
    if (read_ == size_ || count == 0) return std::size_t{0};
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - read_));
    while (true) {
      ssize_t n = ::recv(socket_, into, count, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(socket_, POLLIN, idle_ms_)) return Error{"the page stopped sending the call's body"};
        continue;
      }
      // recv returning 0 means the page closed its end before the declared size arrived.
      if (n <= 0) return Error{"the call's body was cut short"};
      read_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int socket_;
  std::uint64_t size_;
  int idle_ms_;
  std::uint64_t read_ = 0;
};

}  // namespace

std::shared_ptr<BodyStream> socket_body(int socket, std::uint64_t size, int idle_ms) {
  return std::make_shared<SocketBody>(socket, size, idle_ms);
}

// Returns nullopt on success. A read of zero before the end reports a short body. The writer's own
// text is returned as it is and stops the copy.
std::optional<std::string> copy_body(BodyStream& body, const ChunkWriter& write) {
  char* buffer = chunk_buffer();
  std::uint64_t done = 0;
  while (done < body.size()) {
    Result<std::size_t> got = body.read(buffer, chunk);
    if (!got) return got.error();
    if (*got == 0) return std::string("the call's body was cut short");
    if (std::optional<std::string> failed = write(buffer, *got)) return failed;
    done += *got;
  }
  return std::nullopt;
}

