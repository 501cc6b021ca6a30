// Test label: concurrent

#include "core/workspace/threads/attachment_store.h"
#include "core/testing/store_file_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/log/log.h"
#include "core/rt/runtime.h"
#include "core/rt/task.h"
#include "core/testing/eventually.h"

namespace qb::workspace::threads::attachment {
namespace {

namespace stdfs = std::filesystem;

RouteKey route(const std::string& chat) {
  return {"telegram", "bot", chat, {}, {}};
}
RouteAttachmentEvent attach(const std::string& chat, const std::string& thread) {
  return RouteAttachmentEvent::attached(route(chat), WorkspaceId("ws"), WorkspaceThreadId(thread));
}

// The file's folder exists from the start.
class RouteAttachmentsStoreTest : public qb::testing::StoreFileTest {
 protected:
  RouteAttachmentsStoreTest() : StoreFileTest("state/route-attachments.jsonl") {
    stdfs::create_directories(path_.parent_path());
  }

  // A second call starts another owner on the same path; it shares no memory with the first and
  // learns the attachments by reading the file.
  AttachmentStoreHandle spawn() { return spawn_store(runtime_.executor(), path_); }
  AttachmentStoreHandle::Result<AttachmentMap> snapshot(const AttachmentStoreHandle& h) {
    return runtime_.block_on(h.snapshot());
  }
  // ASSERT_TRUE returns from this helper alone, so after a failed append the calling test still
  // runs on with the failure recorded.
  void append(const AttachmentStoreHandle& h, const RouteAttachmentEvent& event) {
    auto done = runtime_.block_on(h.append(event));
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
};

TEST_F(RouteAttachmentsStoreTest, AppendsAreSeenBySnapshotsAndKeptInTheFile) {
  auto handle = spawn();
  auto empty = snapshot(handle);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(stdfs::exists(path_));

  // The detach is still written as a line, which makes one record for no attachments; 1 >= 2 * 0
  // then compacts the file to zero lines.
  append(handle, RouteAttachmentEvent::detached(route("none")));
  EXPECT_TRUE(snapshot(handle)->empty());

  // Appends and a snapshot queued together from one task are served in queue order.
  auto queued = [&]() -> boost::asio::awaitable<AttachmentStoreHandle::Result<AttachmentMap>> {
    // Calling append or snapshot queues the request at once, before its awaitable runs, so the
    // order of these four calls is the order of service: A, B, C, then the snapshot.
    auto first = handle.append(attach("c1", "A"));
    auto second = handle.append(attach("c1", "B"));
    auto other = handle.append(attach("c2", "C"));
    auto after = handle.snapshot();
    auto ex = co_await boost::asio::this_coro::executor;
    rt::spawn(ex, std::move(first));
    rt::spawn(ex, std::move(second));
    rt::spawn(ex, std::move(other));
    co_return co_await std::move(after);
  };
  auto map = runtime_.block_on(queued());
  ASSERT_TRUE(map.has_value()) << map.error().message();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at(route("c1")).thread_id.as_str(), "B");

  // A lookup of one route sees what a snapshot sees.
  auto found = runtime_.block_on(handle.find(route("c1")));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, map->at(route("c1")));
  EXPECT_EQ(runtime_.block_on(handle.find(route("none"))).value(), std::nullopt);

  // A snapshot is the caller's own copy.
  map->clear();
  EXPECT_EQ(snapshot(handle)->size(), 2u);

  // The file holds one attached line per attachment, and a new owner reads it back.
  std::string text = contents();
  // Starting from zero records, A makes 1 for one attachment, B makes 2 and triggers a rewrite to
  // 1 line, and C makes 2 for two attachments, below the limit of 4.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  auto reloaded = snapshot(spawn());
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
  EXPECT_EQ(*reloaded, *snapshot(handle));
}

TEST_F(RouteAttachmentsStoreTest, UnreadableFileIsMovedAsideUnderAFreeName) {
  const std::string kept = attach("c1", "A").serialize();
  // One bad line between two good ones makes the whole read fail, so the good lines are set aside
  // too rather than partly loaded.
  put(kept + "\n" + "not json\n" + kept + "\n");
  std::ofstream(path_.string() + ".bak") << "older backup";
  // The sink has to exist before the first request, because the load and its warning happen then
  // and not in spawn().
  log::CaptureSink logs;

  auto handle = spawn();
  auto map = snapshot(handle);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  EXPECT_TRUE(map->empty());
  EXPECT_TRUE(logs.contains("discarded unreadable route attachments"));
  EXPECT_EQ(qb::testing::read_file(path_.string() + ".bak"), "older backup");
  EXPECT_EQ(qb::testing::read_file(path_.string() + ".bak.1"), kept + "\nnot json\n" + kept + "\n");

  append(handle, attach("c2", "B"));
  EXPECT_EQ(snapshot(handle)->size(), 1u);
}

TEST_F(RouteAttachmentsStoreTest, IoErrorIsReportedAndDiscardsNothing) {
  stdfs::create_directories(path_);  // a folder where the file should be: reading it fails
  auto handle = spawn();
  auto failed = runtime_.block_on(handle.append(attach("c1", "A")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AttachmentStoreError::Kind::Log);
  ASSERT_NE(failed.error().log_error(), nullptr);
  EXPECT_EQ(failed.error().log_error()->message(), failed.error().message());
  EXPECT_TRUE(failed.error().message().starts_with("jsonl io error at " + path_.string() + ": "))
      << failed.error().message();
  // A rename follows from content that cannot be decoded; an I/O error of this kind leaves the
  // path as it was.
  EXPECT_TRUE(stdfs::is_directory(path_));
  EXPECT_FALSE(stdfs::exists(path_.string() + ".bak"));

  // The next request loads again.
  stdfs::remove(path_);
  // A failed load leaves the owner without attachments, which is what makes this request read the
  // path again and find no file.
  append(handle, attach("c1", "A"));
  EXPECT_EQ(snapshot(handle)->size(), 1u);
}

TEST_F(RouteAttachmentsStoreTest, HandleWithoutItsOwnerAnswersWithTheOwnersTexts) {
  // Reading a named pipe holds the first request inside the load until a writer comes.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto handle = spawn();
  // A second runtime runs the waiting caller, so it can still receive the answer after runtime_ is
  // stopped.
  rt::Runtime caller;
  auto waiting = caller.spawn(handle.snapshot());
  int writer = -1;
  ASSERT_TRUE(qb::testing::eventually([&] {
    // A non-blocking open for writing fails on a pipe with no reader, so success shows that the
    // load has opened it. Nothing is written and the descriptor stays open, so the read does not
    // end.
    writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }));
  runtime_.stop();  // ends the owner while it serves the request
  auto dropped = caller.block_on(waiting.join());
  ::close(writer);  // lets the load end
  ASSERT_TRUE(dropped.has_value());
  ASSERT_FALSE(dropped->has_value());
  EXPECT_EQ(dropped->error().kind(), AttachmentStoreError::Kind::OwnerGone);
  EXPECT_EQ(dropped->error().message(),
            "attachment store owner must reply while its handle is alive");

  // Restarting the runtime does not bring the ended owner back, so requests through the old handle
  // now fail with the other text.
  runtime_.start();
  const std::string gone = "attachment store owner must outlive its handle";
  auto appended = runtime_.block_on(handle.append(attach("c1", "A")));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message(), gone);
  EXPECT_EQ(appended.error().log_error(), nullptr);
  auto snapped = snapshot(handle);
  ASSERT_FALSE(snapped.has_value());
  EXPECT_EQ(snapped.error().message(), gone);
  auto found = runtime_.block_on(handle.find(route("c1")));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), gone);
}

}  // namespace
}  // namespace qb::workspace::threads::attachment
