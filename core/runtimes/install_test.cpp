// Test label: concurrent

#include "core/runtimes/install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/config/settings_test_support.h"
#include "core/rt/runtime.h"
#include "core/runtimes/node_release_test_support.h"
#include "core/testing/archives.h"
#include "core/testing/http_server.h"
#include "core/util/sha256.h"

namespace qb::runtimes {
namespace {

using namespace std::chrono_literals;
using Files = std::vector<std::string>;
using testing::node_tarball;

// Runs the real installer against a local HTTPS server, with the data directory below root(), so a
// test can compare both the requests made and the files left behind.
class ManagedNodeInstallTest : public config::testing::TempDataDirTest {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // The client has to be given the test server's CA file to accept its certificate; the 5 s limits
  // turn a stalled connection into a failure instead of a hang.
  archive::DownloadOptions options() const {
    archive::DownloadOptions o;
    o.ca_file = server_.ca_file();
    o.limits.connect = 5s;
    o.limits.read = 5s;
    return o;
  }

  void serve_release(const std::string& tarball, const std::string& digest) {
    testing::serve_node_release(server_, tarball, digest);
  }
  NodeDistSource source() const { return testing::node_source(server_); }
  Files data_tree() const { return qb::testing::tree_of(root()); }

  // Must be declared before server_, which is constructed from it and, as the later member, is
  // destroyed first.
  rt::Runtime runtime_;
  qb::testing::HttpServer server_{runtime_, {.tls = true}};
};

TEST_F(ManagedNodeInstallTest, StepsAreReportedACancelKeepsTheRuntimeAndACurrentOneIsKept) {
  const auto tarball = node_tarball(testing::kLtsVersion);
  serve_release(tarball, util::sha256_hex(tarball));
  std::atomic<bool> cancel{false};
  std::vector<std::string> steps;
  // The hooks refer to steps and cancel, so the copies passed to each call below share the same
  // list and flag.
  InstallSteps hooks{[&](std::string line) { steps.push_back(std::move(line)); }, &cancel};

  // A cancel that arrives during the download lets it finish, then nothing is unpacked.
  auto o = options();
  // The flag rises after the first cancel check has passed, so the next look is the one between
  // the "Verifying" and "Extracting" reports; that is why the list below ends at "Verifying".
  o.progress = [&](const archive::DownloadProgress&) { cancel = true; };
  auto cancelled =
      run(install_managed_node(source(), std::move(o), NodePlatform::current(), hooks));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "install cancelled");
  EXPECT_EQ(steps, (Files{"Downloading Node.js v22.12.0", "Verifying Node.js archive"}));
  // Only empty parent folders remain: no version folder and no manifest.
  EXPECT_EQ(data_tree(), (Files{"runtime/", "runtime/node/", "runtime/node/versions/"}));

  // A cancel before the release is known downloads nothing.
  steps.clear();
  // The flag is still raised from the first run. It is first looked at after the index is
  // resolved, hence exactly one more request and no step reported.
  std::size_t seen = server_.requests().size();
  auto early = run(install_managed_node(source(), options(), NodePlatform::current(), hooks));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "install cancelled");
  EXPECT_TRUE(steps.empty());
  ASSERT_EQ(server_.requests().size(), seen + 1);
  EXPECT_EQ(server_.requests().back().target, "/dist/index.json");

  cancel = false;
  auto installed = run(install_managed_node(source(), options(), NodePlatform::current(), hooks));
  ASSERT_TRUE(installed) << installed.error().chained();
  EXPECT_EQ(steps, (Files{"Downloading Node.js v22.12.0", "Verifying Node.js archive",
                          "Extracting Node.js v22.12.0"}));

  // Ready at the newest LTS: only the index is read.
  steps.clear();
  seen = server_.requests().size();
  // The version in place equals the index's newest LTS, so the manifest is read from disk and
  // neither SHASUMS256.txt nor the tarball is requested.
  auto again = run(install_managed_node(source(), options(), NodePlatform::current(), hooks));
  ASSERT_TRUE(again) << again.error().chained();
  EXPECT_EQ(*again, *installed);
  EXPECT_TRUE(steps.empty());
  ASSERT_EQ(server_.requests().size(), seen + 1);
  EXPECT_EQ(server_.requests().back().target, "/dist/index.json");
}

}  // namespace
}  // namespace qb::runtimes
