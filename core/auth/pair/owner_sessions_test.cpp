/*
 * Takes one OwnerSessions object through issue, reuse by key, revocation, eviction and clearing;
 * the steps build on each other, so their order matters.
 */
#include "core/auth/pair/owner_sessions.h"

#include <gtest/gtest.h>

namespace qb::auth::pair {
namespace {

TEST(OwnerSessions, OneValuePerPairingUntilRevokedAndTheOldestGoFirst) {
  OwnerSessions sessions;
  const auto first = sessions.issue_for("sid-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64U);
  EXPECT_EQ(sessions.issue_for("sid-1"), first);
  const auto other = sessions.issue();
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
  EXPECT_NE(sessions.issue(), other);
  EXPECT_TRUE(sessions.valid(*first));
  EXPECT_FALSE(sessions.valid(""));
  EXPECT_FALSE(sessions.valid(first->substr(1)));

  EXPECT_TRUE(sessions.revoke(*first));
  EXPECT_FALSE(sessions.revoke(*first));
  EXPECT_FALSE(sessions.valid(*first));
  // A revoked pairing's key gets a new value.
  EXPECT_NE(sessions.issue_for("sid-1"), first);

  // This many new values fill the whole capacity and push out the earlier ones, among them the
  // still unrevoked other.
  for (std::size_t i = 0; i < kMaxOwnerSessions; ++i) ASSERT_TRUE(sessions.issue());
  EXPECT_FALSE(sessions.valid(*other));
  sessions.revoke_all();
  // A live value with one extra digit must be refused.
  EXPECT_FALSE(sessions.valid(*sessions.issue_for("x") + "0"));
}

}  // namespace
}  // namespace qb::auth::pair
