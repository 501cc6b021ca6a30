/*
 * Checks which entry paths and link targets are accepted, what an unpacked archive leaves on the
 * disk and which error text a failure carries. The two table tests call the path functions
 * directly and unpack nothing. The others build an archive in memory from a list of entries,
 * unpack it through the fixture and compare the resulting tree or the error. The fixture does not
 * create the destination itself, so the extraction has to make it, and a test that unpacks several
 * times shares one destination unless it removes it in between.
 */
#include "core/archive/extract.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/archives.h"
#include "core/testing/files.h"
#include "core/testing/temp_dir.h"

namespace qb::archive {
namespace {

namespace stdfs = std::filesystem;
using qb::testing::ArchiveEntry;
using qb::testing::ArchiveFormat;
using Files = std::vector<std::string>;

// An empty `rel` means that the path must be refused. The row with the NUL byte passes its length,
// 3, because a string_view made from the bare literal would end at the NUL and test just "a", an
// accepted path.
TEST(ArchivePathTest, SafeRelativePaths) {
  const struct {
    std::string_view entry;
    std::optional<std::string_view> rel;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"./a/./b.txt", "a/b.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"a//b/", "a/b"},
      {"dir/", "dir"},
      {"../evil.txt", std::nullopt},
      {"a/../b.txt", std::nullopt},
      {"a/..", std::nullopt},
      {"/top.txt", std::nullopt},
      {"\\top.txt", std::nullopt},
      {"\\\\server\\share\\top.txt", std::nullopt},
      {"C:\\top.txt", std::nullopt},
      {"C:top.txt", std::nullopt},
      {"./", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
      {"a:b", std::nullopt},  // drive-relative
      {"ab:c", "ab:c"},       // only a single leading letter is a drive
      {"d/C:x", "d/C:x"},     // and only at the start
      {"...", "..."},
  };
  for (const auto& c : cases) {
    const auto rel = safe_relative_path(c.entry);
    // Stops at a mismatch, because the comparison below dereferences `c.rel`, which must hold a
    // value whenever the result does.
    ASSERT_EQ(rel.has_value(), c.rel.has_value()) << c.entry;
    if (rel) {
      EXPECT_EQ(rel->string(), *c.rel) << c.entry;
    }
  }
}

// The link's own folder decides how far a target may climb. "a/b/c" lies in a/b, two levels down,
// so "../../x" ends in the destination and a third ".." leaves it. For "a" with "b/../../x" the
// depth runs 1, 0, -1, and dropping below zero is refused whatever follows.
TEST(ArchivePathTest, LinkTargetsMustStayInside) {
  const struct {
    std::string_view link;
    std::string_view target;
    bool inside;
  } cases[] = {
      {"bin/npm", "../lib/node_modules/npm/bin/npm-cli.js", true},
      {"a", "b", true},
      {"a", ".", true},
      {"a/b/c", "../../x", true},
      {"a/b/c", "../../../x", false},
      {"a", "../x", false},
      {"a", "b/../../x", false},
      {"a", "/etc/passwd", false},
      {"a", "\\x", false},
      {"a", "C:x", false},
      {"a", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_target_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
  }
}

// A destination two folders below a sandbox, so that an entry that climbs out lands in the
// sandbox where the test sees it.
class ArchiveExtractTest : public ::testing::Test {
 protected:
  std::expected<void, errors::ChainError> extract(ArchiveFormat format,
                                                  const std::vector<ArchiveEntry>& entries) {
    return extract_bytes(qb::testing::make_archive(format, entries), kind_of(format));
  }
  std::expected<void, errors::ChainError> extract_bytes(const std::string& bytes,
                                                        ArchiveKind kind) {
    return extract_memory_blocking(bytes, kind, dest_);
  }
  // Both zip formats go to the zip reader. Everything else counts as TarGz, also an uncompressed
  // Tar, which the gzip reader refuses; the failure test therefore hands its bytes to
  // extract_bytes with the kind spelled out.
  static ArchiveKind kind_of(ArchiveFormat format) {
    return format == ArchiveFormat::Zip || format == ArchiveFormat::ZipStored ? ArchiveKind::Zip
                                                                              : ArchiveKind::TarGz;
  }
  // What was written: the destination's tree, after checking that nothing else in the sandbox
  // changed (`outside_` lists what the test put there itself).
  Files written() const {
    // Folders are listed with a trailing "/". The destination's own entry, "out/dest/", is kept
    // among the outside paths, so the comparison also fails when the destination was never made.
    // It is an EXPECT, so the caller still gets the list and can report its own difference.
    Files outside;
    for (auto& p : qb::testing::tree_of(sandbox_.path())) {
      if (!p.starts_with("out/dest/") || p == "out/dest/") outside.push_back(std::move(p));
    }
    EXPECT_EQ(outside, outside_) << "only the destination's own entries may be below the sandbox";
    return qb::testing::tree_of(dest_);
  }

  qb::testing::TempDir sandbox_{"extract"};
  // Compared element by element, so additions must stand in the order in which tree_of lists them.
  Files outside_{"out/", "out/dest/"};
  // Must be declared after `sandbox_`, because members are initialised in order of declaration and
  // this one is built from it.
  stdfs::path dest_ = sandbox_ / "out" / "dest";
};

TEST_F(ArchiveExtractTest, UnsafeZipEntriesAreSkippedAndTheRestWritten) {
  using qb::testing::dir;
  using qb::testing::file;
  // Seven of the eleven entries are refused, "./" among them because nothing is left of it.
  // "a/../b.txt" would end inside the destination, yet no b.txt may appear. The folders a, x and
  // x/y have no entries of their own and must be made for the files below them.
  auto done = extract(ArchiveFormat::Zip,
                      {file("../evil.txt", "e"), file("/top.txt", "t"), file("C:\\top.txt", "t"),
                       file("C:top.txt", "t"), file("\\\\server\\share\\top.txt", "t"),
                       file("a/../b.txt", "b"), file("./a/./b.txt", "ab"), dir("./"), dir("d/"),
                       file("x/y/z.txt", "xyz"), file("ok.txt", "ok")});
  ASSERT_TRUE(done) << done.error().chained();
  EXPECT_EQ(written(), (Files{"a/", "a/b.txt", "d/", "ok.txt", "x/", "x/y/", "x/y/z.txt"}));
  EXPECT_EQ(qb::testing::read_file(dest_ / "a/b.txt"), "ab");
  EXPECT_EQ(qb::testing::read_file(dest_ / "x/y/z.txt"), "xyz");
}

TEST_F(ArchiveExtractTest, ZipContentIsWrittenByteForByte) {
  std::string binary;
  // 7919 leaves 239 when divided by 256, an odd step, so each run of 256 bytes holds every byte
  // value once, NUL and line ends included. The largest product, 69999 * 7919, is about 554
  // million and fits an int.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) % 256));
  for (const auto format : {ArchiveFormat::ZipStored, ArchiveFormat::Zip}) {
    SCOPED_TRACE(format == ArchiveFormat::Zip ? "deflated" : "stored");
    // Clears the files of the previous format, which could otherwise pass for the output of this
    // one. In the first round there is nothing to remove, and remove_all accepts that.
    stdfs::remove_all(dest_);
    // A later entry of the same name replaces the earlier one.
    auto done =
        extract(format, {qb::testing::file("bin.dat", binary), qb::testing::file("twice", "1"),
                         qb::testing::file("twice", "2"), qb::testing::file("empty", "")});
    ASSERT_TRUE(done) << done.error().chained();
    EXPECT_EQ(qb::testing::read_file(dest_ / "bin.dat"), binary);
    EXPECT_EQ(qb::testing::read_file(dest_ / "twice"), "2");
    EXPECT_EQ(written(), (Files{"bin.dat", "empty", "twice"}));
  }
}

TEST_F(ArchiveExtractTest, ZipDirectoryEntryWithBackslashMakesAFolder) {
  // libarchive's writer keeps a trailing "\" as part of a file name.
  auto done = extract(ArchiveFormat::Zip, {qb::testing::file("e\\", "")});
  ASSERT_TRUE(done) << done.error().chained();
  EXPECT_EQ(written(), (Files{"e/"}));
}

TEST_F(ArchiveExtractTest, EmptyZipLeavesAnEmptyDestination) {
  // With no entry to ask for a folder, the destination must still be created, together with its
  // missing parent "out".
  auto done = extract(ArchiveFormat::Zip, {});
  ASSERT_TRUE(done) << done.error().chained();
  EXPECT_TRUE(stdfs::is_directory(dest_));
  EXPECT_EQ(written(), Files{});
}

TEST_F(ArchiveExtractTest, FailuresNameTheirStep) {
  const auto zip = qb::testing::make_archive(
      ArchiveFormat::ZipStored,
      {qb::testing::file("first.txt", "1"), qb::testing::file("second.txt", "2")});
  const auto tar = qb::testing::make_archive(ArchiveFormat::Tar, {qb::testing::file("a", "1")});
  const auto tgz = qb::testing::make_archive(ArchiveFormat::TarGz, {qb::testing::file("a", "1")});
  // A zip keeps its directory at the end, so the cut one fails on opening, before any entry is
  // read. The damaged tar.gz keeps its first 12 bytes, which cover gzip's fixed 10-byte header, so
  // it is still taken for gzip and fails later, while its data is unpacked.
  const struct {
    const char* name;
    std::string bytes;
    ArchiveKind kind;
    std::string message;
  } cases[] = {
      {"text as zip", "not an archive at all", ArchiveKind::Zip, "reading zip archive"},
      {"cut zip", zip.substr(0, zip.size() / 2), ArchiveKind::Zip, "reading zip archive"},
      {"plain tar as tar.gz", tar, ArchiveKind::TarGz, "reading tar entry"},
      {"zip as tar.gz", zip, ArchiveKind::TarGz, "reading tar entry"},
      {"text as tar.gz", "not an archive at all", ArchiveKind::TarGz, "reading tar entry"},
      {"damaged tar.gz", tgz.substr(0, 12) + std::string(40, 'x'), ArchiveKind::TarGz,
       "reading tar entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dest_);
    auto done = extract_bytes(c.bytes, c.kind);
    ASSERT_FALSE(done);
    // message() is the outermost context alone; the causes below it come from the reader and are
    // just printed when the check fails.
    EXPECT_EQ(done.error().message(), c.message) << done.error().chained();
    // The destination is made before the archive is read, so it exists even when the bytes are no
    // archive.
    EXPECT_TRUE(stdfs::is_directory(dest_));
  }
}

TEST_F(ArchiveExtractTest, EncryptedZipEntryStopsTheExtraction) {
  auto zip =
      qb::testing::make_archive(ArchiveFormat::ZipStored, {qb::testing::file("plain.txt", "p")});
  const auto locked = qb::testing::mark_zip_encrypted(
      qb::testing::make_archive(ArchiveFormat::ZipStored, {qb::testing::file("locked.txt", "l")}));
  // Unpacked first into the same destination, so that the failing run below has something it could
  // wrongly remove.
  ASSERT_TRUE(extract_bytes(zip, ArchiveKind::Zip));
  auto done = extract_bytes(locked, ArchiveKind::Zip);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chained(), "reading zip entry: Password required to decrypt file");
  // What an earlier extraction wrote stays.
  EXPECT_EQ(written(), (Files{"plain.txt"}));
}

TEST_F(ArchiveExtractTest, AFolderInTheWayOfAFileFails) {
  // The three cases share one destination, so each uses a name of its own: a, b and c. Here the
  // folder exists first and the file cannot be opened over it; for zip entries that is a
  // "creating" error.
  auto zip = extract(ArchiveFormat::Zip, {qb::testing::dir("a/"), qb::testing::file("a", "x")});
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().chained(),
            "creating " + (dest_ / "a").string() + ": Is a directory (os error 21)");

  // The reverse order: the file b stands where the folder should go. For a tar entry itself the
  // context is "extracting".
  auto tar = extract(ArchiveFormat::TarGz, {qb::testing::file("b", "x"), qb::testing::dir("b/")});
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error().chained(),
            "extracting " + (dest_ / "b").string() + ": File exists (os error 17)");

  // The file c is needed as a folder for c/d, so making the parent fails, and the error names c
  // and not c/d.
  auto parent =
      extract(ArchiveFormat::TarGz, {qb::testing::file("c", "x"), qb::testing::file("c/d", "y")});
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().message(), "creating " + (dest_ / "c").string());
}

TEST_F(ArchiveExtractTest, TarKeepsSafeEntriesTimesAndExecutableBits) {
  // 245 characters in all. The last component alone has 124, more than the 100 bytes of a tar
  // header's name field, so the name has to be stored and read through a format extension.
  const std::string long_name = std::string(120, 'n') + "/" + std::string(120, 'm') + ".txt";
  auto done = extract(ArchiveFormat::TarGz,
                      {qb::testing::dir("top/"), qb::testing::file("top/run", "#!/bin/sh\n", 04777),
                       qb::testing::file("/abs.txt", "a"), qb::testing::file("../up.txt", "u"),
                       qb::testing::file("top/../x.txt", "x"), qb::testing::file(long_name, "long"),
                       qb::testing::special(ArchiveEntry::Type::Fifo, "top/fifo"),
                       qb::testing::special(ArchiveEntry::Type::CharDevice, "top/null")});
  ASSERT_TRUE(done) << done.error().chained();
  EXPECT_EQ(written(), (Files{std::string(120, 'n') + "/", long_name, "top/", "top/run"}));
  EXPECT_EQ(qb::testing::read_file(dest_ / long_name), "long");
  struct stat st {};
  ASSERT_EQ(::stat((dest_ / "top/run").c_str(), &st), 0);
  // The time must come from the archive; a file left with its time of writing would show the
  // present.
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
  // The entry was stored with 04777, so each of the three masks below has a bit to lose or keep:
  // 04000 and 0022 must go, 0100 must stay.
  EXPECT_EQ(st.st_mode & 07000, 0u) << "no set-user-id, set-group-id or sticky bit";
  EXPECT_EQ(st.st_mode & 0100, 0100u) << "the owner may run it";
  EXPECT_EQ(st.st_mode & 0022, 0u) << "nobody else may write it";
}

TEST_F(ArchiveExtractTest, LinksInsideAreMadeAndLinksOutAreNot) {
  using qb::testing::file;
  using qb::testing::hardlink;
  using qb::testing::symlink;
  // Written before the extraction, so it has to be listed in `outside_` as well.
  qb::testing::write_file(sandbox_ / "secret", "s");
  outside_ = {"out/", "out/dest/", "secret"};
  auto done = extract(
      ArchiveFormat::TarGz,
      {file("lib/npm-cli.js", "js"), symlink("bin/npm", "../lib/npm-cli.js"),
       symlink("up", "../.."), symlink("abs", "/etc"), symlink("bin/deep", "../../secret"),
       // Each harmless alone: "here" is the destination, "out" climbs one above it.
       symlink("here", "."), symlink("out", "here/.."), hardlink("same.js", "lib/npm-cli.js"),
       hardlink("passwd", "/etc/passwd"), hardlink("secret", "../secret")});
  ASSERT_TRUE(done) << done.error().chained();
  // "here" is listed without a "/" because it is a link and is not followed. "out" passes the
  // lexical check, as "here/.." goes down one and up one, but on the disk it leads to the parent
  // of the destination.
  EXPECT_EQ(written(), (Files{"bin/", "bin/npm", "here", "lib/", "lib/npm-cli.js", "same.js"}));
  EXPECT_EQ(stdfs::read_symlink(dest_ / "bin/npm"), "../lib/npm-cli.js");
  EXPECT_EQ(qb::testing::read_file(dest_ / "bin/npm"), "js");
  // Compares the identity of the files, so a copy with the same content would not pass.
  EXPECT_TRUE(stdfs::equivalent(dest_ / "same.js", dest_ / "lib/npm-cli.js"));
}

TEST_F(ArchiveExtractTest, NothingIsWrittenThroughALinkThatLeadsOut) {
  using qb::testing::file;
  using qb::testing::symlink;
  // "out" is made while "here" does not exist yet, so it looks harmless when it is made.
  auto done = extract(ArchiveFormat::TarGz,
                      {symlink("out", "here/.."), symlink("here", "."), file("out/evil.txt", "e")});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "creating " + (dest_ / "out").string());
  // The link that leads out is gone even though the extraction failed.
  EXPECT_EQ(qb::testing::tree_of(sandbox_.path()), (Files{"out/", "out/dest/", "out/dest/here"}));
}

}  // namespace
}  // namespace qb::archive
