/*
 * Checks same_path and within on tables of literal paths, so no file system is touched. Each row
 * is a pair with its expected answer, and the pair is printed when it fails.
 */
#include "core/fs/paths.h"

#include <gtest/gtest.h>

namespace qb::fs::paths {
namespace {

// The rows show that a drive letter is compared without case ("C:" equals "c:") while names are
// not, and that "C:proj", which has no root, differs from "C:/proj".
TEST(SamePath, ComparesComponentsLexically) {
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"/home/u/proj", "/home/u/proj", true},
      {"C:\\work\\proj", "C:/work/proj", true},
      {"/home//u///proj", "/home/u/proj", true},
      {"/home/./u/proj", "/home/u/proj", true},
      {"/home/u/proj/", "/home/u/proj", true},
      {"C:\\work\\proj\\", "c:/work/proj", true},
      {"\\\\server\\share\\dir", "//server/share/dir/", true},
      {"", "", true},
      {"/home/u/Proj", "/home/u/proj", false},
      {"/home/u/../u/proj", "/home/u/proj", false},
      {"/home/u/proj", "home/u/proj", false},
      {"./proj", "proj", false},
      {"proj/.", "proj", true},
      {"C:proj", "C:/proj", false},
      {"\\\\server\\share\\dir", "\\\\server\\other\\dir", false},
      {"/a/b", "/a/b/c", false},
  };
  // Equality must not depend on the argument order, so each pair is checked both ways.
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(SamePath, WithinTakesWholeComponents) {
  const struct {
    std::string_view path, base;
    bool inside;
  } cases[] = {
      {"/home/u/proj", "/home/u", true}, {"/home/u", "/home/u/", true},
      {"/home/u/proj/x", "/", true},     {"/home/uv", "/home/u", false},
      {"/home", "/home/u", false},       {"home/u", "/home", false},
      {"/home/u/../v", "/home/u", true}, {"/anything", "", false},
  };
  // Checked one way, since being inside is not symmetric.
  for (const auto& c : cases)
    EXPECT_EQ(within(c.path, c.base), c.inside) << c.path << " in " << c.base;
}

}  // namespace
}  // namespace qb::fs::paths
