/*
 * Checks the ring against plain strings: the default limit crossed by one byte, a chunk longer
 * than the buffer, and random chunks compared after each append with the tail of everything
 * written.
 */
#include "core/pty/output_buffer.h"

#include <gtest/gtest.h>

#include <random>

namespace qb::pty {
namespace {

std::string pattern(std::size_t n, std::size_t offset = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + offset) % 26);
  return s;
}

TEST(PtyOutputBuffer, KeepsExactlyTheMaximumAndDropsTheOldestByte) {
  OutputBuffer buf;
  EXPECT_EQ(buf.snapshot(), "");
  const std::string whole = pattern(OutputBuffer::kDefaultMaxLen);
  buf.append(whole);
  EXPECT_EQ(buf.snapshot(), whole);
  buf.append("!");
  std::string want = whole.substr(1) + "!";
  EXPECT_EQ(buf.snapshot(), want);
}

TEST(PtyOutputBuffer, ChunkLargerThanTheBufferKeepsItsTail) {
  OutputBuffer buf(8);
  buf.append("abc");
  buf.append("0123456789");
  EXPECT_EQ(buf.snapshot(), "23456789");
  // The oversized chunk left the oldest byte at index 0, so x and y replace 2 and 3 there and the
  // snapshot starts at index 2.
  buf.append("xy");
  EXPECT_EQ(buf.snapshot(), "456789xy");
}

TEST(PtyOutputBuffer, RandomChunksMatchTheTailOfEverythingWritten) {
  std::mt19937 rng(7);
  for (std::size_t max : {1u, 5u, 64u}) {
    OutputBuffer buf(max);
    std::string all;
    for (int i = 0; i < 500; ++i) {
      // Lengths run from 0 to twice the maximum; the offset continues the alphabet across chunks.
      std::string chunk = pattern(rng() % (max * 2 + 1), all.size());
      buf.append(chunk);
      all += chunk;
      std::string want = all.substr(all.size() - std::min(all.size(), max));
      ASSERT_EQ(buf.snapshot(), want) << "max " << max << " step " << i;
    }
  }
}

}  // namespace
}  // namespace qb::pty
