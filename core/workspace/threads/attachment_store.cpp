#include "core/workspace/threads/attachment_store.h"

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/rt/blocking.h"
#include "core/rt/task.h"
#include "core/storage/jsonl.h"
#include "core/text/unicode.h"

namespace qb::workspace::threads::attachment {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "quillbay_desktop::workspace::threads::attachment";

// The owner's reply, or the owner's text when it is gone.
template <class T>
boost::asio::awaitable<AttachmentStoreHandle::Result<T>> flatten(
    boost::asio::awaitable<std::expected<std::expected<T, JsonlError>, std::string>> answer) {
  auto answered = co_await std::move(answer);
  if (!answered)
    co_return std::unexpected(AttachmentStoreError::owner_gone(std::move(answered.error())));
  if (!*answered)
    co_return std::unexpected(AttachmentStoreError::log(std::move(answered->error())));
  if constexpr (std::is_void_v<T>) {
    co_return AttachmentStoreHandle::Result<void>{};
  } else {
    co_return std::move(**answered);
  }
}

// The file's content cannot be taken as records (as opposed to the file not being readable).
bool unreadable_content(const JsonlError& error) {
  if (error.kind() == JsonlError::Kind::Deserialize) return true;
  const auto* io = std::get_if<JsonlError::Io>(&error.detail);
  return io != nullptr && io->source == storage::jsonl::IoErrc::invalid_utf8;
}

stdfs::path free_backup_path(const stdfs::path& path) {
  stdfs::path backup = path.string() + ".bak";
  std::error_code ec;
  for (int n = 1; stdfs::exists(stdfs::symlink_status(backup, ec)); ++n) {
    backup = path.string() + ".bak." + std::to_string(n);
  }
  return backup;
}

// The attachments and the number of records the file holds.
struct Loaded {
  AttachmentMap attachments;
  std::size_t records = 0;
};

// Reads and folds the whole file; a file of unreadable records is moved aside.
std::expected<Loaded, JsonlError> load_attachments(const stdfs::path& path) {
  auto events = storage::jsonl::read_events<RouteAttachmentEvent>(path);
  if (events) {
    Loaded loaded;
    for (const auto& event : *events) apply_event(loaded.attachments, event);
    loaded.records = events->size();
    return loaded;
  }
  if (!unreadable_content(events.error())) return std::unexpected(std::move(events.error()));
  stdfs::path backup = free_backup_path(path);
  std::error_code ec;
  stdfs::rename(path, backup, ec);
  if (ec) return std::unexpected(JsonlError{JsonlError::Io{path, ec}});
  log::write(log::Level::Warn, kTarget, "discarded unreadable route attachments",
             {{"path", text::path_display(path)},
              {"backup", text::path_display(backup)},
              {"error", events.error().message()}});
  return Loaded{};
}

// Replaces the file with one attached line per attachment.
std::expected<void, JsonlError> write_attachments(const stdfs::path& path,
                                                  const AttachmentMap& attachments) {
  std::vector<RouteAttachmentEvent> lines;
  lines.reserve(attachments.size());
  for (const auto& [route, attachment] : attachments) lines.push_back(attachment.to_event());
  return storage::jsonl::rewrite_events(path, lines);
}

}  // namespace

std::string AttachmentStoreError::message() const {
  if (const auto* log = log_error()) return log->message();
  return std::get<std::string>(error_);
}

boost::asio::awaitable<AttachmentStoreHandle::Result<void>> AttachmentStoreHandle::append(
    const RouteAttachmentEvent& event) const {
  return flatten(owner_.call<AttachmentStoreRequest::Append>(event));
}

boost::asio::awaitable<AttachmentStoreHandle::Result<AttachmentMap>>
AttachmentStoreHandle::snapshot() const {
  return flatten(owner_.call<AttachmentStoreRequest::Snapshot>());
}

boost::asio::awaitable<AttachmentStoreHandle::Result<std::optional<RouteAttachment>>>
AttachmentStoreHandle::find(RouteKey route) const {
  return flatten(owner_.call<AttachmentStoreRequest::Find>(std::move(route)));
}

AttachmentStoreHandle spawn_store(const boost::asio::any_io_executor& ex, stdfs::path path) {
  auto [owner, requests] = rt::owner_channel<AttachmentStoreRequest>(
      rt::OwnerTexts{std::string(kOwnerGone), std::string(kReplyDropped)});
  rt::spawn(ex, run_store_owner(path, std::move(requests)));  // detached
  return AttachmentStoreHandle(std::move(path), std::move(owner));
}

namespace {

// The owner's state: the attachments once loaded, the file they are kept in and the number of
// records it holds. Each attach or detach is appended as one line; once the file holds twice as
// many records as there are attachments, it is rewritten with one line per attachment, so the
// file stays small and an append costs the same however long the history.
struct StoreOwner {
  stdfs::path path;
  std::optional<AttachmentMap> attachments;
  std::size_t records = 0;

  boost::asio::awaitable<void> operator()(AttachmentStoreRequest request) {
    if (!attachments) {
      auto load = [path = path] { return load_attachments(path); };
      auto loaded = co_await rt::spawn_blocking(std::move(load));
      if (!loaded) {
        // Answer with the error; a reply nobody waits for is dropped.
        std::visit([&](auto& r) { (void)std::move(r.reply).send(std::unexpected(loaded.error())); },
                   request.kind);
        co_return;
      }
      attachments = std::move(loaded->attachments);
      records = loaded->records;
    }
    if (auto* snapshot = std::get_if<AttachmentStoreRequest::Snapshot>(&request.kind)) {
      (void)std::move(snapshot->reply).send(*attachments);
      co_return;
    }
    if (auto* find = std::get_if<AttachmentStoreRequest::Find>(&request.kind)) {
      auto it = attachments->find(find->route);
      std::optional<RouteAttachment> found;
      if (it != attachments->end()) found = it->second;
      (void)std::move(find->reply).send(std::move(found));
      co_return;
    }
    auto& append = std::get<AttachmentStoreRequest::Append>(request.kind);
    auto write = [path = path, event = append.event] {
      return storage::jsonl::append_event(path, event);
    };
    auto written = co_await rt::spawn_blocking(std::move(write));
    if (written) {
      apply_event(*attachments, append.event);
      ++records;
    }
    (void)std::move(append.reply).send(std::move(written));
    if (records >= 2 * attachments->size()) co_await compact();
  }

  // Rewrites the file with one line per attachment; a failure leaves the longer file in place.
  boost::asio::awaitable<void> compact() {
    auto rewrite = [path = path, current = *attachments] {
      return write_attachments(path, current);
    };
    auto rewritten = co_await rt::spawn_blocking(std::move(rewrite));
    if (rewritten) {
      records = attachments->size();
      co_return;
    }
    log::write(log::Level::Warn, kTarget, "route attachments were not compacted",
               {{"path", text::path_display(path)}, {"error", rewritten.error().message()}});
  }
};

}  // namespace

boost::asio::awaitable<void> run_store_owner(stdfs::path path,
                                             rt::Receiver<AttachmentStoreRequest> requests) {
  StoreOwner owner{.path = std::move(path), .attachments = std::nullopt};
  auto serving = rt::run_owner(std::move(requests), std::move(owner));
  co_await std::move(serving);
}

}  // namespace qb::workspace::threads::attachment
