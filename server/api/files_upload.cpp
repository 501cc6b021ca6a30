/*
 * Takes one uploaded body through its checks and onto disk, and answers with the id, name, type,
 * size and file URI of what was stored. store_upload refuses bad sizes and types before it touches
 * the disk, and asks decide_upload_type which type applies. The blocking directory and file work
 * then runs in a job handed to run_bounded, whose failure comes back as an ApiError.
 */
#include "server/api/files_upload.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "core/util/uuid.h"
#include "server/api/answers.h"
#include "server/api/files_names.h"

namespace qb::server::api::files {

namespace asio = boost::asio;

namespace {

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            const std::string& bytes) {
  // The "e" flag closes the descriptor on exec, so child processes do not inherit it.
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wbe"),
                                                                &std::fclose);
  if (!file) return std::unexpected(std::system_category().message(errno));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    return std::unexpected(std::system_category().message(errno));
  // fwrite may only have filled the buffer, and the close in the deleter cannot report an error,
  // so a full disk has to show up here.
  if (std::fflush(file.get()) != 0) return std::unexpected(std::system_category().message(errno));
  return {};
}

}  // namespace

// A blank declared type counts as none. A generic one is held back until the name gives no guess,
// so it beats only the final fallback.
std::string decide_upload_type(const std::optional<std::string>& declared,
                               const std::string& name) {
  const std::string trimmed =
      declared ? std::string(text::trim_unicode_whitespace(*declared)) : std::string();
  if (!trimmed.empty() && !is_generic_mime(trimmed)) return trimmed;
  if (auto guess = guess_content_type(name)) return std::move(*guess);
  if (!trimmed.empty()) return trimmed;
  return "application/octet-stream";
}

asio::awaitable<std::expected<ChatUploadResponse, ApiError>> store_upload(UploadRequest request,
                                                                          std::string body) {
  if (body.empty()) co_return std::unexpected(ApiError{400, "uploaded file is empty"});
  // A body of exactly 20,971,520 bytes still passes.
  if (body.size() > kMaxUploadBytes)
    co_return std::unexpected(ApiError{413, "uploaded file exceeds 20 MB limit"});

  auto id = util::uuid_v4_hyphenated();
  if (!id)
    co_return std::unexpected(
        ApiError{500, "failed to create upload directory: " + id.error().message()});
  // is_blank takes the optional itself, so the dereference is reached only when a name is present.
  const std::string name = sanitize_file_name(
      text::is_blank(request.filename) ? std::string_view("attachment") : *request.filename);

  std::optional<std::string> declared = request.mime_type;
  // A header that fails the visible-ASCII check is ignored, not refused, and the name then decides
  // the type.
  if (!declared && request.content_type_header &&
      is_visible_ascii_header(*request.content_type_header))
    declared = request.content_type_header;
  const std::string type = decide_upload_type(declared, name);
  if (!is_allowed_upload_type(type))
    co_return std::unexpected(ApiError{415, "file type " + type + " is not allowed"});

  // The fresh id gives each upload its own directory, so two files of the same name do not
  // overwrite each other.
  const std::filesystem::path dir = upload_cache_dir() / *id;
  const std::filesystem::path path = dir / name;
  // Taken before the job's capture moves the body away.
  const std::uint64_t size = body.size();
  // Named: g++ 12 mis-moves lambdas built inside a co_await expression.
  auto job = [dir, path, bytes = std::move(body)]() -> std::expected<void, ApiError> {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
      return std::unexpected(ApiError{500, "failed to create upload directory: " + ec.message()});
    if (auto written = write_file(path, bytes); !written)
      return std::unexpected(ApiError{500, "failed to store upload: " + written.error()});
    return {};
  };
  auto done = co_await run_bounded(std::move(job));
  // Two results are nested: the outer one fails when the job itself could not be run, the inner
  // one is the job's own answer.
  const std::expected<void, ApiError> stored =
      done ? std::move(*done)
           : std::unexpected(
                 ApiError{500, "failed to store upload: " + std::string(kBackgroundFailed)});
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return ChatUploadResponse{
      .id = std::move(*id),
      .name = name,
      .mime_type = type,
      .size = size,
      .uri = "file://" + percent_encode_uri_path(text::path_display(path)),
  };
}

}  // namespace qb::server::api::files
