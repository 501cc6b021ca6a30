/*
 * Runs the clean-up on a registry of the test's own, with a record in a temporary directory and a
 * kill function that merely notes the port, and also checks ids and page addresses. The fixture's
 * registry writes the record through its persist hook, and the clean-up reads that same file back.
 * A test that wants other content must write it after registering, since a registration with a
 * port would replace it. The last test works on the process-wide registry instead.
 */
#include "core/previews/previews.h"

#include <gtest/gtest.h>

#include "core/fs/read.h"
#include "core/log/log.h"
#include "core/previews/registrations.h"
#include "core/testing/temp_dir.h"

namespace qb::previews {
namespace {

// Matches the message text only, not fields such as path or error, and returns copies of the
// records.
std::vector<log::Record> with_message(const log::CaptureSink& sink, std::string_view part) {
  std::vector<log::Record> out;
  for (auto& r : sink.records())
    if (r.message.find(part) != std::string::npos) out.push_back(r);
  return out;
}

// Members are built in declaration order, so dir exists before record is derived from it. The
// persist hook keeps a pointer to this object, which is why the fixture has to stay where it was
// created.
struct CleanupFixture {
  testing::TempDir dir{"previews"};
  std::filesystem::path record = dir / "state" / "preview-cleanup-ports.json";
  std::vector<std::uint16_t> killed;
  PreviewRegistry registry{RegistryHooks{.now = {},
                                         .wall_now = {},
                                         .kill_port = [](std::uint16_t) {},
                                         .persist_ports =
                                             [this](const std::vector<std::uint16_t>& ports) {
                                               registrations::persist_cleanup_ports_at(record,
                                                                                       ports);
                                             }}};

  // Collects what the clean-up asks to kill. The registry's own kill hook does nothing, so the
  // list holds no ports from elsewhere.
  void run() {
    cleanup_previews(registry, record, [this](std::uint16_t port) { killed.push_back(port); });
  }
};

TEST(PreviewCleanup, NothingToDoLeavesNoTrace) {
  CleanupFixture f;
  log::CaptureSink sink;
  f.run();
  EXPECT_TRUE(f.killed.empty());
  EXPECT_TRUE(with_message(sink, "[preview]").empty());
  // No record was ever written. A missing file must count as an empty list and not as a read
  // failure, or a warning would turn up here.
  EXPECT_TRUE(with_message(sink, "Preview cleanup").empty());
  EXPECT_FALSE(std::filesystem::exists(f.record));
}

TEST(PreviewCleanup, KillsRecordAndRegistryPortsOnceInOrder) {
  CleanupFixture f;
  ASSERT_TRUE(f.registry.register_preview("/ws/:port:300", "/ws", "a", ServerTarget{300}));
  ASSERT_TRUE(f.registry.register_preview("/ws/doc.md", "/ws", "b", FileTarget{}));
  // The file preview has no port, so the record holds only that of the server preview.
  EXPECT_EQ(*fs::read_file(f.record), "[300]");
  // Puts 300 in both sources and 500 in the record alone, unsorted, so the result shows the merge,
  // the order and the removal of the duplicate.
  f.dir.file("state/preview-cleanup-ports.json", "[500,300]");
  log::CaptureSink sink;
  f.run();
  EXPECT_EQ(f.killed, (std::vector<std::uint16_t>{300, 500}));
  const auto lines = with_message(sink, "[preview] cleanup");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[preview] cleanup: killing dev servers on ports [300, 500]");
  EXPECT_TRUE(f.registry.list_previews().empty());
  EXPECT_FALSE(std::filesystem::exists(f.record));
}

TEST(PreviewCleanup, UnreadableRecordIsReportedAndDropped) {
  // Records that must be refused: an object in place of an array, a number above the 16-bit limit
  // of 65535, text that breaks off, a negative number and a fraction.
  for (std::string_view bad : {"{\"ports\":[1]}", "[70000]", "[1,", "[-1]", "[3.5]"}) {
    CleanupFixture f;
    ASSERT_TRUE(f.registry.register_preview("/ws/:port:4000", "/ws", "a", ServerTarget{4000}));
    f.dir.file("state/preview-cleanup-ports.json", bad);
    log::CaptureSink sink;
    f.run();
    const auto warns = with_message(sink, "failed to read Preview cleanup ports");
    ASSERT_EQ(warns.size(), 1u) << bad;
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    // Port 4000 comes from the registry. Nothing is salvaged from a refused record, not even the
    // readable 1 in "[1,".
    EXPECT_EQ(f.killed, std::vector<std::uint16_t>{4000}) << bad;
    EXPECT_FALSE(std::filesystem::exists(f.record)) << bad;
  }
}

TEST(PreviewCleanup, RecordFollowsTheServerPreviews) {
  CleanupFixture f;
  const auto a = f.registry.register_preview("/a/:port:9000", "/a", "a", ServerTarget{9000});
  const auto b = f.registry.register_preview("/b/:port:80", "/b", "b", ServerTarget{80});
  const auto c = f.registry.register_preview("/c/:port:80", "/c", "c", ServerTarget{80});
  ASSERT_TRUE(a && b && c);
  // Two workspaces registered port 80, yet it is listed once.
  EXPECT_EQ(*fs::read_file(f.record), "[80,9000]");
  EXPECT_TRUE(f.registry.remove_preview(a->slug));
  EXPECT_EQ(*fs::read_file(f.record), "[80]");
  // After this removal the other workspace still needs port 80; the list becomes empty only with
  // the next one.
  EXPECT_TRUE(f.registry.remove_preview(b->slug));
  EXPECT_TRUE(f.registry.remove_preview(c->slug));
  // The last one deletes the file; an empty list is never written.
  EXPECT_FALSE(std::filesystem::exists(f.record));
  // Deleting a record that is already gone counts as success, so a clean-up without a record has
  // nothing to report.
  EXPECT_TRUE(registrations::clear_cleanup_ports(f.record).has_value());
}

TEST(PreviewCleanup, EncodedPortsAreSortedDistinctAndCompact) {
  // Includes both ends of the 16-bit range; 0 is encoded like any other value.
  const std::vector<std::uint16_t> ports{500, 300, 300, 65535, 0};
  EXPECT_EQ(registrations::encode_ports(ports), "[0,300,500,65535]");
}

TEST(PreviewRegistration, ServerIdsAndPageAddresses) {
  testing::TempDir dir{"previews-reg"};
  EXPECT_EQ(server_preview_id("/srv/app", 80), std::filesystem::path("/srv/app/:port:80"));
  EXPECT_EQ(owner_url("http://127.0.0.1:4181/", "abc"), "http://127.0.0.1:4181/qb/preview/u/abc");
  EXPECT_EQ(share_url("https://x.example//", "f00"), "https://x.example/qb/preview/s/f00");

  // A link to the workspace resolves to the same preview as the workspace itself.
  const auto ws = dir.dir("ws");
  std::filesystem::create_directory_symlink(ws, dir / "link");
  const auto one = register_server_preview(61001, dir / "link", "App");
  // Registering the same id a second time must give back the slug of the first registration.
  const auto two = register_server_preview(61001, ws, "App");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->slug, two->slug);
  // The id is built from the resolved workspace, so this comparison needs ws to be free of links
  // itself.
  EXPECT_EQ(store::get_preview(one->slug)->id, ws / ":port:61001");
  // A path that does not exist is kept as given.
  const auto gone = register_file_preview(dir / "missing.md", dir / "nowhere", "Doc");
  ASSERT_TRUE(gone);
  EXPECT_EQ(store::get_preview(gone->slug)->workspace, dir / "nowhere");
  // The process-wide registry outlives this test, so its entries are removed before others in the
  // same process can see them.
  PreviewRegistry::global().clear();
}

}  // namespace
}  // namespace qb::previews
