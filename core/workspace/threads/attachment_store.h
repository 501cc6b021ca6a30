#pragma once
// The route attachment store: one owner task holds the current attachments and alone reads and
// rewrites route-attachments.jsonl; everyone else goes through an AttachmentStoreHandle, whose
// requests the owner serves one at a time in queue order, each with its file write finished
// before the next is taken.

#include <expected>
#include <filesystem>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/storage/jsonl_error.h"
#include "core/workspace/threads/attachment.h"

namespace qb::workspace::threads::attachment {

using storage::jsonl::JsonlError;

struct AttachmentStoreRequest {
  struct Append {
    RouteAttachmentEvent event;
    rt::OneshotSender<std::expected<void, JsonlError>> reply;
  };
  struct Snapshot {
    rt::OneshotSender<std::expected<AttachmentMap, JsonlError>> reply;
  };
  struct Find {
    RouteKey route;
    rt::OneshotSender<std::expected<std::optional<RouteAttachment>, JsonlError>> reply;
  };
  std::variant<Append, Snapshot, Find> kind;
};

inline constexpr std::string_view kOwnerGone = "attachment store owner must outlive its handle";
inline constexpr std::string_view kReplyDropped =
    "attachment store owner must reply while its handle is alive";

class AttachmentStoreHandle {
 public:
  AttachmentStoreHandle(std::filesystem::path path, rt::UnboundedSender<AttachmentStoreRequest> tx)
      : path_(std::move(path)), tx_(std::move(tx)) {}

  const std::filesystem::path& path() const { return path_; }

  // Queues the record (a copy) at once. Success: the file holds it and the owner serves the
  // updated attachments; an error: the owner's attachments are as before. An owner that is gone
  // throws std::logic_error with kOwnerGone or kReplyDropped.
  boost::asio::awaitable<std::expected<void, JsonlError>> append(
      const RouteAttachmentEvent& event) const;

  // Queues at once; the caller's own copy of the current attachments, or the load error.
  boost::asio::awaitable<std::expected<AttachmentMap, JsonlError>> snapshot() const;

  // Queues at once; a copy of the route's attachment (none when it has none), or the load
  // error. What snapshot() would say of the route, without copying every attachment.
  boost::asio::awaitable<std::expected<std::optional<RouteAttachment>, JsonlError>> find(
      RouteKey route) const;

 private:
  std::filesystem::path path_;
  rt::UnboundedSender<AttachmentStoreRequest> tx_;
};

// Starts the owner task for the file at `path` on `ex`, detached, and returns its handle. The
// file is first read when the first request is served. The owner ends when every handle is gone.
AttachmentStoreHandle spawn_store(const boost::asio::any_io_executor& ex,
                                  std::filesystem::path path);

// The owner task. While it has no attachments it loads them before serving a request: a missing
// file has none; a file that cannot be read as records is moved aside (a backup name not yet
// taken, "<file>.bak" first) and the store starts empty; an I/O error answers the request and
// the next request tries again.
boost::asio::awaitable<void> run_store_owner(std::filesystem::path path,
                                             rt::Receiver<AttachmentStoreRequest> requests);

}  // namespace qb::workspace::threads::attachment
