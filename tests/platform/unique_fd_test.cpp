#include "platform/unique_fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace larkspire::platform {
namespace {

// A fresh descriptor; the system gives the lowest number free.
int OpenNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /dev/null");
  return fd;
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OwnsNothingAtFirstAndANegativeNumberIsNothing) {
  for (const UniqueFd& none : {UniqueFd(), UniqueFd(-1), UniqueFd(-7)}) {
    EXPECT_FALSE(none.Valid());
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Get(), -1);
  }
}

TEST(UniqueFd, ClosesItsDescriptorWhenItGoes) {
  int fd = -1;
  {
    UniqueFd owner(OpenNull());
    fd = owner.Get();
    EXPECT_TRUE(owner.Valid());
    EXPECT_TRUE(owner);
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));
}

// Every way of handing a descriptor to another owner: the new owner closes
// it, once; the old one, emptied, closes nothing, not even a descriptor
// that has been given the same number since.
TEST(UniqueFd, AHandedOverDescriptorIsClosedOnceByItsNewOwner) {
  const struct {
    std::string name;
    std::function<UniqueFd(UniqueFd&)> hand_over;
  } cases[] = {
      {"move construction", [](UniqueFd& from) { return UniqueFd(std::move(from)); }},
      {"move assignment to an empty owner",
       [](UniqueFd& from) {
         UniqueFd to;
         to = std::move(from);
         return to;
       }},
      {"release to a new owner", [](UniqueFd& from) { return UniqueFd(from.Release()); }},
      {"reset with what was released",
       [](UniqueFd& from) {
         UniqueFd to;
         to.Reset(from.Release());
         return to;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UniqueFd> from(std::in_place, OpenNull());
    const int fd = from->Get();
    std::optional<UniqueFd> to(c.hand_over(*from));
    EXPECT_FALSE(from->Valid());
    EXPECT_EQ(from->Get(), -1);
    ASSERT_EQ(to->Get(), fd);
    EXPECT_TRUE(IsOpen(fd));

    to.reset();
    EXPECT_FALSE(IsOpen(fd));
    const UniqueFd same_number(OpenNull());
    ASSERT_EQ(same_number.Get(), fd);
    from.reset();
    EXPECT_TRUE(IsOpen(fd));
  }
}

TEST(UniqueFd, MoveAssignmentClosesWhatTheTargetOwned) {
  UniqueFd target(OpenNull());
  const int replaced = target.Get();
  UniqueFd source(OpenNull());
  const int moved = source.Get();
  target = std::move(source);
  EXPECT_FALSE(IsOpen(replaced));
  EXPECT_EQ(target.Get(), moved);
  EXPECT_TRUE(IsOpen(moved));
}

TEST(UniqueFd, AMoveIntoItselfKeepsTheDescriptor) {
  UniqueFd owner(OpenNull());
  const int fd = owner.Get();
  UniqueFd& same = owner;
  owner = std::move(same);
  EXPECT_EQ(owner.Get(), fd);
  EXPECT_TRUE(IsOpen(fd));
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpOpen) {
  int fd = -1;
  {
    UniqueFd owner(OpenNull());
    fd = owner.Release();
    EXPECT_FALSE(owner.Valid());
  }
  EXPECT_TRUE(IsOpen(fd));
  ::close(fd);
}

TEST(UniqueFd, ResetClosesTheOldDescriptorAndTakesTheNew) {
  UniqueFd owner(OpenNull());
  const int first = owner.Get();
  const int second = OpenNull();
  owner.Reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(owner.Get(), second);
  EXPECT_TRUE(IsOpen(second));

  // Given the descriptor it already owns, it keeps it open.
  owner.Reset(second);
  EXPECT_TRUE(IsOpen(second));

  owner.Reset();
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(owner.Valid());
}

// An error path may close a descriptor before it reports errno, even when
// the close itself fails (here: a number closed behind the owner's back).
TEST(UniqueFd, ClosingLeavesErrnoAsItWas) {
  UniqueFd owner(OpenNull());
  ASSERT_EQ(::close(owner.Get()), 0);
  errno = ENOSPC;
  owner.Reset();
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
}  // namespace larkspire::platform
