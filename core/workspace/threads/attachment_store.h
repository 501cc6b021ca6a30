#pragma once
// The route attachment store: one owner task holds the current attachments and alone reads and
// writes route-attachments.jsonl (read once, then one appended line per change, compacted when
// the file holds twice as many lines as attachments); everyone else goes through an
// AttachmentStoreHandle, whose requests the owner serves one at a time in queue order, each with
// its file write finished before the next is taken.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/errors/error.h"
#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/rt/owner.h"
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

// The owner's fixed texts.
inline constexpr std::string_view kOwnerGone = "attachment store owner must outlive its handle";
inline constexpr std::string_view kReplyDropped =
    "attachment store owner must reply while its handle is alive";

// A failed request: the file could not be read or written (Log), or the owner is gone and the
// request was not served (OwnerGone, with kOwnerGone or kReplyDropped as its text).
class AttachmentStoreError {
 public:
  enum class Kind { Log, OwnerGone };

  static AttachmentStoreError log(JsonlError error) {
    return AttachmentStoreError(std::in_place_type<JsonlError>, std::move(error));
  }
  static AttachmentStoreError owner_gone(std::string text) {
    return AttachmentStoreError(std::in_place_type<std::string>, std::move(text));
  }

  Kind kind() const {
    return std::holds_alternative<JsonlError>(error_) ? Kind::Log : Kind::OwnerGone;
  }
  // The file's error, for Log.
  const JsonlError* log_error() const { return std::get_if<JsonlError>(&error_); }
  // The file error's message, or the owner's text.
  std::string message() const;
  std::string chained() const { return message(); }

 private:
  template <class T>
  AttachmentStoreError(std::in_place_type_t<T> type, T error) : error_(type, std::move(error)) {}
  std::variant<JsonlError, std::string> error_;
};
static_assert(errors::Error<AttachmentStoreError>);

class AttachmentStoreHandle {
 public:
  template <class T>
  using Result = std::expected<T, AttachmentStoreError>;

  AttachmentStoreHandle(std::filesystem::path path, rt::OwnerHandle<AttachmentStoreRequest> owner)
      : path_(std::move(path)), owner_(std::move(owner)) {}

  const std::filesystem::path& path() const { return path_; }

  // Queues the record (a copy) at once. Success: the file holds it and the owner serves the
  // updated attachments; a Log error: the owner's attachments are as before.
  boost::asio::awaitable<Result<void>> append(const RouteAttachmentEvent& event) const;

  // Queues at once; the caller's own copy of the current attachments, or the load error.
  boost::asio::awaitable<Result<AttachmentMap>> snapshot() const;

  // Queues at once; a copy of the route's attachment (none when it has none), or the load
  // error. What snapshot() would say of the route, without copying every attachment.
  boost::asio::awaitable<Result<std::optional<RouteAttachment>>> find(RouteKey route) const;

 private:
  std::filesystem::path path_;
  rt::OwnerHandle<AttachmentStoreRequest> owner_;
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
