/*
 * Drives the byte streams over Unix socket pairs. A reader thread decodes whatever
 * send_byte_answer writes into a compact record string plus the final bytes or error. Small fake
 * sources cover a source that changes between passes, one split in two parts, and one whose reads
 * fail to allocate. Incoming bodies are checked for exact length, short input and stalls.
 */
#include "core/byte_streams.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "webext/channel_messages.h"

namespace {

namespace msg = channel_message;
using std::string;

// What the extension makes of a stream: the records in a readable form, such as
// "V5 P5 D" or "V3 P3 V2 P2 D", and the answer's bytes or its error.
struct Heard {
  // Records: V version, S part, P piece, F failed, D done, ? unknown tag. Each letter is followed
  // by its size or count.
  string records;
  string bytes;
  string failed;
};

// Returns false on end of file or error, which is how hear notices that the sender has closed.
bool read_exactly(int fd, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Heard hear(int fd) {
  Heard heard;
  std::uint8_t tag = 0;
  while (read_exactly(fd, &tag, 1)) {
    if (!heard.records.empty()) heard.records += ' ';
    if (tag == msg::version || tag == msg::part) {
      std::uint64_t size = 0;
      read_exactly(fd, &size, sizeof size);
      heard.records += (tag == msg::version ? "V" : "S") + std::to_string(size);
      // A new version throws away earlier pieces, so bytes holds only the last version's content.
      if (tag == msg::version) heard.bytes.clear();
    } else if (tag == msg::piece || tag == msg::failed) {
      std::uint32_t count = 0;
      read_exactly(fd, &count, sizeof count);
      string text(count, '\0');
      read_exactly(fd, text.data(), count);
      heard.records += (tag == msg::piece ? "P" : "F") + std::to_string(count);
      (tag == msg::piece ? heard.bytes : heard.failed) += text;
    } else {
      heard.records += tag == msg::done ? "D" : "?";
    }
  }
  return heard;
}

// Sends `answer` on one end of a socket pair and hears it on the other.
Heard send_and_hear(const CommandAnswer& answer, Status* status = nullptr) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  Heard heard;
  // The reader runs on its own thread, because answers over the socket buffer would otherwise
  // stall the sender until its idle limit.
  std::thread reader([&] { heard = hear(ends[1]); });
  Status sent = send_byte_answer(ends[0], answer, 5000);
  ::close(ends[0]);
  reader.join();
  ::close(ends[1]);
  if (status) *status = sent;
  return heard;
}

// A source whose bytes change during its first `unsettled` passes.
class Shifting final : public ByteSource {
 public:
  explicit Shifting(int unsettled) : unsettled_(unsettled) {}
  std::uint64_t size() const override { return 3; }
  Result<std::string> read(std::uint64_t offset, std::size_t count) override {
    return string(pass_ % 2 ? "bbbb" : "aaa").substr(static_cast<std::size_t>(offset), count);
  }
  Result<std::uint64_t> begin_pass() override { return pass_ % 2 ? 4u : 3u; }
  // Post-increment compares the pass just ended. Shifting(0) is stable after its first pass, and
  // Shifting(1) after its second. Shifting(100) outlasts all four passes, giving V3 P3 V4 P4 twice
  // and then F51.
  bool end_pass() override { return pass_++ >= unsettled_; }

 private:
  int unsettled_;
  int pass_ = 0;
};

// Bytes in two parts: a head and a body.
class Parted final : public ByteSource {
 public:
  std::uint64_t size() const override { return 7; }
  Result<std::string> read(std::uint64_t offset, std::size_t count) override {
    return string("headbod").substr(static_cast<std::size_t>(offset), count);
  }
  std::uint64_t split() const override { return 4; }
};

// A source too large to hold in memory: each read fails to allocate.
class Unholdable final : public ByteSource {
 public:
  std::uint64_t size() const override { return std::uint64_t{1} << 40; }
  // The bad_alloc is caught by read_piece and arrives as a 34-byte failed record after the version
  // for 2^40 bytes.
  Result<std::string> read(std::uint64_t, std::size_t) override { throw std::bad_alloc(); }
};

TEST(ByteAnswers, GoOutAsVersionsPiecesAndAnEnd) {
  const string big((std::size_t{1} << 20) + 5, 'x');
  struct Case {
    const char* what;
    CommandAnswer answer;
    string records;
    string bytes;
    string failed;
  } cases[] = {
      {"held bytes", CommandAnswer::raw("hello"), "V5 P5 D", "hello", ""},
      {"nothing", CommandAnswer::raw(""), "V0 D", "", ""},
      {"held bytes past one piece", CommandAnswer::raw(big), "V1048581 P1048576 P5 D", big, ""},
      {"a steady source", CommandAnswer::stream(std::make_shared<Shifting>(0)), "V3 P3 D", "aaa", ""},
      {"a source that changed once: sent again", CommandAnswer::stream(std::make_shared<Shifting>(1)),
       "V3 P3 V4 P4 D", "bbbb", ""},
      {"a source that never settles", CommandAnswer::stream(std::make_shared<Shifting>(100)),
       "V3 P3 V4 P4 V3 P3 V4 P4 F51", "bbbb", "the file kept changing while it was read; try again"},
      {"a source in two parts", CommandAnswer::stream(std::make_shared<Parted>()), "V4 P4 S3 P3 D", "headbod", ""},
      {"a source that cannot be held", CommandAnswer::stream(std::make_shared<Unholdable>()), "V1099511627776 F34",
       "", "not enough memory to read the file"},
  };
  // Every case expects an ok status, failed records included, because those failures travelled
  // inside a stream that was finished properly.
  for (const Case& c : cases) {
    Status status = ok_status();
    Heard heard = send_and_hear(c.answer, &status);
    EXPECT_TRUE(status) << c.what;
    EXPECT_EQ(heard.records, c.records) << c.what;
    EXPECT_TRUE(heard.bytes == c.bytes) << c.what;
    EXPECT_EQ(heard.failed, c.failed) << c.what;
  }
}

TEST(ByteAnswers, AReaderThatLeavesOrStallsEndsTheStream) {
  const CommandAnswer answer = CommandAnswer::raw(string(8 << 20, 'x'));
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ::close(ends[1]);
  // The peer is already closed, so send fails at once instead of raising a signal.
  EXPECT_EQ(send_byte_answer(ends[0], answer, 5000).error(), "the page stopped reading the answer");
  ::close(ends[0]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  // The peer stays open but never reads. 8 MiB fills the socket buffer, and poll gives up after 50
  // ms.
  EXPECT_EQ(send_byte_answer(ends[0], answer, 50).error(), "the page stopped reading the answer");
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(SocketBodies, GiveTheirBytesAndNoMore) {
  struct Case {
    const char* what;
    string sent;
    std::uint64_t declared;
    bool stall;  // the sender keeps its end open
    string body;
    string error;
  } cases[] = {
      {"whole", "body bytes", 10, false, "body bytes", ""},
      {"more than declared: the rest is not read", "body bytes and more", 10, false, "body bytes", ""},
      {"empty", "", 0, false, "", ""},
      {"cut short", "body", 10, false, "", "the call's body was cut short"},
      {"stalled", "body", 10, true, "", "the page stopped sending the call's body"},
  };
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ASSERT_EQ(::write(ends[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (!c.stall) ::close(ends[1]);
    RawBody raw{{}, {}, socket_body(ends[0], c.declared, 50)};
    Result<string> body = raw.take();
    if (c.error.empty()) {
      ASSERT_TRUE(body) << c.what << ": " << body.error();
      EXPECT_EQ(*body, c.body) << c.what;
    } else {
      EXPECT_EQ(body.error(), c.error) << c.what;
    }
    // take always gives up the stream, whether the read succeeded or failed.
    EXPECT_EQ(raw.stream, nullptr) << c.what;
    // A stalled case keeps the writing end open until after take has timed out.
    if (c.stall) ::close(ends[1]);
  }
}

TEST(SocketBodies, CopyToAWriterThatMayFail) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  std::thread sender([&] {
    string bytes(3 << 20, 'b');
    ::send(ends[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(ends[1]);
  });
  auto body = socket_body(ends[0], 3 << 20, 5000);
  std::size_t seen = 0;
  EXPECT_EQ(copy_body(*body,
                      [&seen](const char*, std::size_t n) -> std::optional<string> {
                        seen += n;
                        // Reads may return less than 1 MiB, so the failure comes at the first
                        // write that pushes the running total past 1 MiB.
                        if (seen > (1 << 20)) return string("disk full");
                        return std::nullopt;
                      }),
            "disk full");
  // Destroying the body closes the reading end, which ends the sender's blocking send with an
  // error instead of leaving the join waiting.
  body.reset();  // the sender sees its reader gone
  sender.join();
}

}  // namespace
