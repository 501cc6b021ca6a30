// Test label: concurrent

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/archive/download.h"
#include "core/config/settings_test_support.h"
#include "core/rt/runtime.h"
#include "core/runtimes/install.h"
#include "core/runtimes/node_release_test_support.h"
#include "core/runtimes/status.h"
#include "core/testing/archives.h"
#include "core/testing/files.h"
#include "core/testing/http_server.h"
#include "core/toolchain/runtime.h"
#include "core/util/sha256.h"

namespace qb::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Files = std::vector<std::string>;

// Checks how a managed Node.js release is fetched, verified, unpacked and recorded, using a local
// TLS server and a temporary data directory. A test sets up routes, runs one operation to its end
// through run(), then compares the result or error text and often the whole folder tree, so that a
// stray partial file or staging folder counts as a failure. The first tests take the complete
// install path; the later ones take its layers singly: downloads, pinned digests, archive
// extraction and the version probe. Many cases begin with older content on disk that a failure
// must leave as it was.
constexpr std::string_view kVersion = runtimes::testing::kLtsVersion;
const std::string kNodeFile(runtimes::testing::kLtsTarball);
using runtimes::testing::node_tarball;

class ToolchainInstallTest : public config::testing::TempDataDirTest {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  archive::DownloadOptions options() const {
    archive::DownloadOptions o;
    // The test server's certificate comes from its own authority, so the client has to be given
    // that authority to accept the connection.
    o.ca_file = server_.ca_file();
    o.limits.connect = 5s;
    o.limits.read = 5s;
    return o;
  }

  // Serves a release of `tarball` whose SHASUMS256.txt lists `digest` for it.
  void serve_release(const std::string& tarball, const std::string& digest) {
    // The digest is passed apart from the tarball so that a test can publish one that doesn't
    // match.
    runtimes::testing::serve_node_release(server_, tarball, digest);
  }

  runtimes::NodeDistSource source() const { return runtimes::testing::node_source(server_); }

  // Every path below the data directory, relative to it; folders end in "/".
  Files data_tree() const { return tree_of(root()); }

  rt::Runtime runtime_;
  // Takes runtime_ by reference at construction, so it has to be declared after it and is
  // destroyed first.
  HttpServer server_{runtime_, {.tls = true}};
};

TEST_F(ToolchainInstallTest, NodeReleaseIsInstalledVerifiedAndRecorded) {
  const auto tarball = node_tarball(kVersion);
  // The digest is computed from the very bytes served, so verification must pass.
  serve_release(tarball, util::sha256_hex(tarball));
  std::vector<archive::DownloadProgress> seen;
  auto o = options();
  o.progress = [&](const archive::DownloadProgress& p) { seen.push_back(p); };

  auto installed = run(runtimes::install_managed_node(source(), std::move(o)));
  ASSERT_TRUE(installed) << installed.error().chained();

  const stdfs::path dir = root() / "runtime/node/versions/v22.12.0";
  EXPECT_EQ(installed->version, kVersion);
  EXPECT_EQ(installed->install_dir, dir);
  EXPECT_EQ(tree_of(dir), (Files{"bin/", "bin/node", "bin/npm", "lib/", "lib/node_modules/",
                                 "lib/node_modules/npm/", "lib/node_modules/npm/bin/",
                                 "lib/node_modules/npm/bin/npm-cli.js"}));
  EXPECT_EQ(read_file(dir / "bin/npm"), "// npm\n");
  // Nothing else is left beside the version folder: no download, no staging folder.
  Files beside;
  for (const auto& e : stdfs::directory_iterator(dir.parent_path())) {
    beside.push_back(e.path().filename().string());
  }
  EXPECT_EQ(beside, Files{"v22.12.0"});

  auto manifest = toolchain::read_runtime_manifest(toolchain::node_manifest_path());
  ASSERT_TRUE(manifest) << manifest.error().chained();
  // The manifest is read back from disk, which shows that the result returned to the caller was
  // also stored.
  EXPECT_EQ(*manifest, *installed);
  EXPECT_EQ(toolchain::installed_node(), dir / "bin/node");

  ASSERT_FALSE(seen.empty());
  // The last report has to be the complete one, with both the received and the expected size equal
  // to the tarball's length.
  EXPECT_EQ(seen.back().received, tarball.size());
  EXPECT_EQ(seen.back().total, tarball.size());

  // The dist URL's trailing slash does not double; every request names the program.
  Files targets;
  for (const auto& r : server_.requests()) {
    targets.push_back(r.target);
    EXPECT_EQ(r.header("User-Agent"), "Quillbay/0.7.25");
  }
  // The order matters: the index names the version, and the checksum list is fetched ahead of the
  // archive it vouches for.
  EXPECT_EQ(targets, (Files{"/dist/index.json", "/dist/v22.12.0/SHASUMS256.txt",
                            "/dist/v22.12.0/" + kNodeFile}));

  const auto status = run(runtimes::managed_node_status());
  EXPECT_TRUE(status.ready) << status.message;
  EXPECT_EQ(status.message, "Managed Node.js v22.12.0 is ready");
}

TEST_F(ToolchainInstallTest, ChecksumMismatchKeepsTheInstalledRuntime) {
  // An earlier installation of the same version, recorded in the manifest.
  const stdfs::path dir = root() / "runtime/node/versions/v22.12.0";
  write_file(dir / "bin/node", "#!/bin/sh\necho v22.12.0\n");
  ASSERT_TRUE(toolchain::write_runtime_manifest(toolchain::node_manifest_path(), "v22.12.0", dir));
  const auto manifest_before = read_file(toolchain::node_manifest_path());

  // The contents are made for another version than the one installed, so a tarball put in place in
  // spite of the mismatch would show up in the checks below.
  const auto tarball = node_tarball("v6.6.6");
  // 64 hex digits have the form of a SHA-256 digest, so the install fails on the comparison and
  // not on reading the list.
  const std::string listed(64, 'a');
  serve_release(tarball, listed);
  auto installed = run(runtimes::install_managed_node(source(), options()));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().chained(), "checksum mismatch for " + kNodeFile + ": expected " +
                                             listed + ", got " + util::sha256_hex(tarball));
  EXPECT_EQ(read_file(dir / "bin/node"), "#!/bin/sh\necho v22.12.0\n");
  EXPECT_EQ(read_file(toolchain::node_manifest_path()), manifest_before);
  EXPECT_EQ(tree_of(root() / "runtime/node/versions"),
            (Files{"v22.12.0/", "v22.12.0/bin/", "v22.12.0/bin/node"}));
}

TEST_F(ToolchainInstallTest, DownloadsFailWithoutLeavingAFile) {
  // A second server without TLS. It has a valid answer ready, so only the client's own refusal can
  // make the redirect to it fail.
  HttpServer plain(runtime_);
  plain.route("/file", http_reply(200, "plain"));
  server_.route("/stall", http_stall_after("x"));
  server_.route("/quiet", http_stall());
  // Both bodies are 4096 bytes long. This one declares its length and can be refused from the
  // headers; the next doesn't, so the cap is only hit while reading.
  server_.route("/big", http_large(4096, true));
  server_.route("/growing", http_large(4096, false));
  server_.route("/to-http", http_redirect(302, plain.url("/file")));
  server_.route("/to-https", http_redirect(302, "/small"));
  server_.route("/small", http_reply(200, "small"));

  // The expected wording tells the stage: "downloading" when the answer is refused or missing
  // before its body is read, "reading" once the body has begun.
  const struct {
    std::string path;
    std::string context;  // the outermost message, before the URL
  } cases[] = {
      {"/missing", "downloading "},  // 404
      {"/quiet", "downloading "},    // no answer within the read time-out
      {"/stall", "reading "},        // the body stops within the read time-out
      {"/big", "downloading "},      // declared larger than the cap
      {"/growing", "reading "},      // grows past the cap
      {"/to-http", "downloading "},  // https never falls back to http
  };
  auto o = options();
  // Short, so that the silent and the stalled route fail quickly; the cap of 1000 bytes lies below
  // both 4096-byte bodies.
  o.limits.read = 300ms;
  o.limits.max_body = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const stdfs::path target = root() / "downloads" / "file.bin";
    auto done = run(archive::download_file(server_.url(c.path), target, o));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.context + server_.url(c.path)) << done.error().chained();
    // The target's parent folder is created and stays, but no partial file does. The tree is
    // therefore the same after every case.
    EXPECT_EQ(data_tree(), (Files{"downloads/"}));

    // The variant that returns the body in memory has to report the same failure.
    auto whole = run(archive::download(server_.url(c.path), o));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), c.context + server_.url(c.path));
  }
  // The refused redirect never became a request, so nothing was sent unencrypted.
  EXPECT_TRUE(plain.requests().empty());

  auto missing = run(archive::download(server_.url("/missing"), o));
  EXPECT_EQ(missing.error().chained(), "downloading " + server_.url("/missing") +
                                           ": HTTP status 404 Not Found for " +
                                           server_.url("/missing"));
  // A redirect that stays on https is followed.
  auto small = run(archive::download(server_.url("/to-https"), o));
  ASSERT_TRUE(small) << small.error().chained();
  EXPECT_EQ(*small, "small");
}

TEST_F(ToolchainInstallTest, PinnedDigestMismatchDeletesTheDownload) {
  server_.route("/tool.bin", http_reply(200, "payload"));
  const stdfs::path target = root() / "downloads" / "tool.bin";
  // With a file already at the target, the failed download below shows that the digest is checked
  // before the target is replaced.
  write_file(target, "earlier");
  auto o = options();
  o.sha256 = util::sha256_hex("something else");
  auto done = run(archive::download_file(server_.url("/tool.bin"), target, o));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chained(), "checksum mismatch for tool.bin: expected " + *o.sha256 +
                                        ", got " + util::sha256_hex("payload"));
  EXPECT_EQ(read_file(target), "earlier");
  EXPECT_EQ(data_tree(), (Files{"downloads/", "downloads/tool.bin"}));

  o.sha256 = util::sha256_hex("payload");
  ASSERT_TRUE(run(archive::download_file(server_.url("/tool.bin"), target, o)));
  EXPECT_EQ(read_file(target), "payload");
  // A downloaded file has no execute bit for its owner; whoever wants to run it must set that.
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::owner_exec, stdfs::perms::none);
}

TEST_F(ToolchainInstallTest, HostileArchiveEntriesStayInsideTheFolder) {
  const stdfs::path dest = root() / "plugins" / "source";
  // Lies outside the destination, just where the link "up" points: from plugins/source,
  // "../../secret" leads to root()/secret.
  write_file(root() / "secret", "s");
  for (const auto format : {ArchiveFormat::Zip, ArchiveFormat::TarGz}) {
    SCOPED_TRACE(format == ArchiveFormat::Zip ? "zip" : "tar.gz");
    std::vector<ArchiveEntry> entries{
        file("top/ok.txt", "ok"),          file("top/../../evil.txt", "e"),
        file("../../../evil.txt", "e"),    file("/tmp/evil.txt", "e"),
        symlink("top/up", "../../secret"), symlink("top/abs", "/etc")};
    // Zip archives hold no hard links.
    if (format == ArchiveFormat::TarGz) entries.push_back(hardlink("top/hard", "../secret"));
    // Comes after the link of the same name on purpose. As the link is not created, "up" becomes
    // an ordinary folder holding x; had it been, this write would have followed it out of the
    // destination.
    entries.push_back(file("top/up/x", "through the link"));
    const auto bytes = make_archive(format, entries);
    server_.route("/src", http_reply(200, bytes));
    auto done = run(archive::download_and_extract(
        server_.url("/src"), dest,
        format == ArchiveFormat::Zip ? archive::ArchiveKind::Zip : archive::ArchiveKind::TarGz,
        options(), {.unwrap_top_folder = true}));
    // Entries that lead outside are left out, and the extraction as a whole still succeeds.
    ASSERT_TRUE(done) << done.error().chained();
    // With the top folder unwrapped, "top/ok.txt" lands as "ok.txt". The second format extracts
    // over the result of the first and must give the same tree.
    EXPECT_EQ(data_tree(), (Files{"plugins/", "plugins/source/", "plugins/source/ok.txt",
                                  "plugins/source/up/", "plugins/source/up/x", "secret"}));
    EXPECT_EQ(read_file(root() / "secret"), "s");
  }
}

TEST_F(ToolchainInstallTest, FailedExtractionLeavesTheOldFolder) {
  const stdfs::path dest = root() / "runtime" / "node" / "versions" / "v1";
  write_file(dest / "old.txt", "old");
  // One sound archive serves three cases: cut in half it is damaged, its two files at the top
  // leave no single folder to unwrap, and it has no bin/node.
  const auto good = make_archive(ArchiveFormat::TarGz, {file("a.txt", "a"), file("b.txt", "b")});
  const struct {
    const char* name;
    std::string bytes;
    archive::Unpack unpack;
    std::string error;
  } cases[] = {
      {"damaged", good.substr(0, good.size() / 2), {}, "reading tar entry"},
      {"not gzip", "plain text", {}, "reading tar entry"},
      {"no top folder",
       good,
       {.unwrap_top_folder = true},
       "archive bad.tar.gz does not hold exactly one top-level folder"},
      {"missing executable",
       good,
       {.required = stdfs::path("bin/node")},
       "archive bad.tar.gz has no bin/node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/bad.tar.gz", http_reply(200, c.bytes));
    auto done = run(archive::download_and_extract(
        server_.url("/bad.tar.gz"), dest, archive::ArchiveKind::TarGz, options(), c.unpack));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message().starts_with(c.error)) << done.error().chained();
    // The old folder must survive whether the archive fails while being read or only on its
    // contents, and no staging folder may stay beside it.
    EXPECT_EQ(data_tree(),
              (Files{"runtime/", "runtime/node/", "runtime/node/versions/",
                     "runtime/node/versions/v1/", "runtime/node/versions/v1/old.txt"}));
  }
}

TEST_F(ToolchainInstallTest, VersionProbeReadsTheFirstLineOfStandardOutput) {
  // In the first case two blank lines are skipped, the third is trimmed to "v1.2.3" and "v9" is
  // ignored. In the last two the version is printed, yet it doesn't count because the program then
  // fails or doesn't end in time.
  const struct {
    const char* script;
    std::optional<std::string> version;
  } cases[] = {
      {"printf '\\n  \\r\\n   v1.2.3  \\r\\nv9\\n'", "v1.2.3"},
      {"echo v1.2.3 >&2", std::nullopt},  // standard error is not looked at
      {"true", std::nullopt},
      {"echo v1.2.3; exit 1", std::nullopt},
      {"echo v1.2.3; exec sleep 30", std::nullopt},  // runs past the time-out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const stdfs::path program = root() / "probe";
    stdfs::remove(program);
    write_file(program, std::string("#!/bin/sh\n") + c.script + "\n");
    // The script is started directly, so the system needs the execute bit to honour its "#!" line.
    stdfs::permissions(program, stdfs::perms::owner_all);
    // Built anew for each case because the probe call moves it away.
    std::vector<std::string> args{"--version"};
    EXPECT_EQ(run(runtimes::probe_version(program, std::move(args), 500ms)), c.version);
  }
  std::vector<std::string> args{"--version"};
  // A program that can't be started gives no version, just like one that doesn't answer.
  EXPECT_EQ(run(runtimes::probe_version(root() / "missing", std::move(args), 500ms)), std::nullopt);

  // A recorded installation whose node does not answer is installed but not ready.
  const stdfs::path dir = root() / "runtime/node/versions/v1";
  write_file(dir / "bin/node", "#!/bin/sh\nexit 3\n");
  stdfs::permissions(dir / "bin/node", stdfs::perms::owner_all);
  // The folder is already there, but without a manifest it doesn't count as an installation.
  EXPECT_EQ(run(runtimes::managed_node_status()).message, "Managed Node.js is not installed");
  ASSERT_TRUE(toolchain::write_runtime_manifest(toolchain::node_manifest_path(), "v1", dir));
  const auto status = run(runtimes::managed_node_status(500ms));
  EXPECT_EQ(status, (runtimes::ManagedToolStatus{true, false, std::nullopt, dir / "bin/node",
                                                 "Managed Node.js did not report a version"}));
}

}  // namespace
}  // namespace qb::testing
