// Records of named fields, and messages with descriptors between processes.

#include "platform/socket_messages.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/field_record.h"

namespace larkspire::platform {
namespace {

TEST(FieldRecord, FieldsComeBackByNameInOrderAndUnknownOnesArePassedOver) {
  FieldRecord record;
  record.Add("method", "POST");
  record.Add("header", "Host: a");
  record.Add("empty", "");
  record.Add("header", "X-Two: b");
  // The explicit length keeps the bytes after the embedded zero, where a plain literal would stop.
  record.Add("binary", std::string("a\0b\r\n", 5));
  record.AddNumber("length", -1);
  const FieldRecord read = FieldRecord::FromBytes(record.Bytes());
  EXPECT_EQ(read.Text("method"), "POST");
  EXPECT_EQ(read.All("header"), (std::vector<std::string_view>{"Host: a", "X-Two: b"}));
  // Find tells an empty field from an absent one.
  EXPECT_EQ(read.Find("empty"), std::optional<std::string_view>(""));
  EXPECT_EQ(read.Find("absent"), std::nullopt);
  EXPECT_EQ(read.Text("absent", "fallback"), "fallback");
  EXPECT_EQ(read.Text("binary"), std::string("a\0b\r\n", 5));
  EXPECT_EQ(read.Number("length"), -1);
  EXPECT_EQ(read.Number("method", 7), 7);  // not a number
  // A copy reads alike (the fields are kept as offsets, not views).
  const FieldRecord copy = read;
  EXPECT_EQ(copy.Text("method"), "POST");
}

TEST(FieldRecord, CutBytesAreRefused) {
  FieldRecord record;
  record.Add("name", "value");
  // Starts at 1 because zero bytes are a valid record without fields, as checked after the loop.
  for (std::size_t size = 1; size < record.Bytes().size(); ++size) {
    EXPECT_THROW(FieldRecord::FromBytes(record.Bytes().substr(0, size)), std::runtime_error)
        << size;
  }
  EXPECT_TRUE(FieldRecord::FromBytes("").All("name").empty());
}

// The parent sends three messages before it reads a reply, and the child answers them in order.
// The large one exceeds a packet, and the empty one must still count as a message.
TEST(SocketMessages, BytesAndDescriptorsArriveWholeInAnotherProcess) {
  auto [ours, theirs] = MessageSocketPair();
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  UniqueFd pipe_read(pipe_ends[0]);
  UniqueFd pipe_write(pipe_ends[1]);
  const std::string large(1 << 20, 'x');  // beyond one packet
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Echoes each message's bytes back and writes them to the descriptor
    // that came with it.
    ours.Reset();
    // An empty message still yields a value, so the loop ends only when the parent has stopped
    // sending.
    while (auto message = ReceiveMessage(theirs.Get())) {
      if (!message->fds.empty()) {
        [[maybe_unused]] ssize_t ignored = ::write(message->fds[0].Get(), "got", 3);
      }
      SendMessage(theirs.Get(), message->bytes);
    }
    ::_exit(0);
  }
  // The parent drops its copy of the child's end; otherwise the socket would stay open after the
  // child exits, and the last receive could wait forever.
  theirs.Reset();
  SendMessage(ours.Get(), "small", {pipe_write.Get()});
  // The message carries its own reference to the pipe, so the parent can close its copy right
  // after sending.
  pipe_write.Reset();
  SendMessage(ours.Get(), large);
  SendMessage(ours.Get(), "");
  auto first = ReceiveMessage(ours.Get());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "small");
  EXPECT_TRUE(first->fds.empty());
  char got[4] = {};
  // The child writes to the pipe before it replies, so with the first reply in hand these three
  // bytes are already waiting.
  EXPECT_EQ(::read(pipe_read.Get(), got, 3), 3);
  EXPECT_STREQ(got, "got");
  auto second = ReceiveMessage(ours.Get());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, large);
  EXPECT_TRUE(second->fds.empty());  // the memory file is taken out
  auto third = ReceiveMessage(ours.Get());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->bytes, "");
  // Closing our end ends the child's loop; its end closing ends ours.
  ::shutdown(ours.Get(), SHUT_WR);
  // The child sees the end, leaves its loop and exits, which closes the last copy of its end.
  EXPECT_FALSE(ReceiveMessage(ours.Get()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SocketMessages, SendingToAClosedPeerFails) {
  auto [ours, theirs] = MessageSocketPair();
  theirs.Reset();
  EXPECT_THROW(SendMessage(ours.Get(), "lost"), std::runtime_error);
  EXPECT_THROW(TrySendMessage(ours.Get(), "lost"), std::runtime_error);
  EXPECT_FALSE(ReceiveMessage(ours.Get()));
}

// A full queue refuses the message whole, without waiting, and takes it
// once the peer has read one; what went in comes out whole and in order,
// descriptors included.
TEST(SocketMessages, TrySendRefusesWhileTheQueueIsFullAndSendsOnceThereIsRoom) {
  auto [ours, theirs] = MessageSocketPair();
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  UniqueFd pipe_read(pipe_ends[0]);
  UniqueFd pipe_write(pipe_ends[1]);
  const std::string large(200 * 1024, 'x');  // beyond one packet: goes in a memory file
  std::size_t sent = 0;
  while (TrySendMessage(ours.Get(), "message " + std::to_string(sent), {pipe_write.Get()})) {
    ASSERT_LT(++sent, 100000u) << "the queue never fills";
  }
  ASSERT_GT(sent, 0u);
  EXPECT_FALSE(TrySendMessage(ours.Get(), large));
  auto first = ReceiveMessage(theirs.Get());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "message 0");
  EXPECT_EQ(first->fds.size(), 1u);
  EXPECT_TRUE(TrySendMessage(ours.Get(), large));
  for (std::size_t i = 1; i < sent; ++i) {
    auto next = ReceiveMessage(theirs.Get());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->bytes, "message " + std::to_string(i));
    EXPECT_EQ(next->fds.size(), 1u);
  }
  auto last = ReceiveMessage(theirs.Get());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes, large);
  bool closed = false;
  EXPECT_FALSE(TryReceiveMessage(theirs.Get(), closed));
  EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace larkspire::platform
