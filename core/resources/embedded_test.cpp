/*
 * Checks that an embedded file is found by its relative path with its real content, and that
 * unknown and empty paths give nothing.
 */
#include "core/resources/embedded.h"

#include <gtest/gtest.h>

namespace qb::resources {
namespace {

TEST(ResourcesEmbedded, FilesAreFoundByTheirPathBelowTheFolder) {
  auto readme = embedded_file("README.md");
  ASSERT_TRUE(readme.has_value());
  EXPECT_NE(readme->find("embedded_file"), std::string_view::npos);
  EXPECT_FALSE(embedded_file("missing.json").has_value());
  EXPECT_FALSE(embedded_file("").has_value());
}

}  // namespace
}  // namespace qb::resources
