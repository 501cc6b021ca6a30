#include "core/process/proc_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qb::process {
namespace {

TEST(ProcStat, FieldsResumeAfterTheLastParenthesisOfTheName) {
  // A command name may hold blanks and parentheses of its own.
  const auto stat = ProcStat::parse("4242 (a) (b c) S 17 4242 4240 0 -1\n");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->field(3), "S");
  EXPECT_EQ(stat->number<std::uint32_t>(4), 17u);
  EXPECT_EQ(stat->number<pid_t>(6), 4240);
  EXPECT_EQ(stat->field(8), "-1");
  EXPECT_EQ(stat->field(9), std::nullopt);  // past the end
  EXPECT_EQ(stat->field(2), std::nullopt);  // the pid and the name are not fields here
  EXPECT_EQ(stat->number(3), std::nullopt);
  EXPECT_EQ(stat->number(8), std::nullopt);  // negative: no unsigned number

  EXPECT_FALSE(ProcStat::parse("4242 no name S 1"));
  EXPECT_TRUE(ProcStat::parse("1 (init)")->fields.empty());
}

TEST(ProcStat, ReadsThisProcess) {
  const auto stat = ProcStat::read("/proc/self/stat");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->number<pid_t>(4), ::getppid());
  EXPECT_EQ(stat->number<pid_t>(5), ::getpgrp());
  EXPECT_TRUE(stat->number(22));  // the start time
  EXPECT_FALSE(ProcStat::read("/proc/self/no-such-file"));
}

}  // namespace
}  // namespace qb::process
