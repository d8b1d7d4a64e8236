/*
 * Exercises memoryBuffer as a byte queue: Write appends, Read takes from the front as much as the
 * span holds, and Drain hands over the rest and leaves the buffer empty.
 */
#include "util/scribe/relay/buffer.h"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(MemoryBuffer, ReadsDrainFromTheFront) {
  relay::memoryBuffer buf;
  std::array<char, 4> out{};
  EXPECT_EQ(buf.Read(out).err, core::ErrEOF) << "empty buffer";
  EXPECT_FALSE(buf.Read(std::span<char>()).err) << "an empty read of an empty buffer is no EOF";

  EXPECT_EQ(buf.Write("hello world").n, 11u);
  // Four of the eleven bytes fit, so seven remain.
  auto r = buf.Read(out);
  EXPECT_EQ(std::string_view(out.data(), r.n), "hell");
  EXPECT_EQ(buf.Size(), 7u);
  EXPECT_EQ(buf.Drain(), "o world");
  EXPECT_EQ(buf.Size(), 0u);
  EXPECT_EQ(buf.Drain(), "");

  buf.Write("ab");
  buf.Write("cd");
  EXPECT_EQ(buf.Drain(), "abcd");
  EXPECT_EQ(buf.Read(out).err, core::ErrEOF);
}

}  // namespace
