#include "core/channels/prompt_attachments.h"

#include "core/config/paths.h"
#include "core/http/url.h"
#include "core/log/log.h"
#include "core/platform/files.h"
#include "core/text/unicode.h"

namespace qb::channels::prompt {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileScheme = "file://";

bool is_url(std::string_view key) {
  return key.starts_with(kFileScheme) || key.starts_with("http://") || key.starts_with("https://");
}

// The local path a file:// URI names: "file:///p" or "file://localhost/p", %XX decoded; nothing
// for another host or a relative path.
std::optional<fs::path> file_uri_path(std::string_view uri) {
  // Requires a URI that starts with kFileScheme, which the caller has checked.
  std::string_view rest = uri.substr(kFileScheme.size());
  // Only the host name is cut, and its slash stays: "localhost/p" becomes "/p". With another host,
  // as in "otherhost/p", no leading slash is left and the next check refuses it.
  if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
  if (!rest.starts_with('/')) return std::nullopt;
  // Checked before decoding, so a raw "?" or "#" is refused while an escaped "%3F" remains part of
  // the file name.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const std::string decoded = http::detail::percent_decode(rest);
  // A "%00" decodes to a NUL, which would cut the path short wherever it is handed on as a C
  // string.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(decoded);
}

// Compares whole path components, not characters, so /d/project-other/x is not inside /d/project.
// Expects `file` in canonical form already; a root that can't be resolved contains nothing.
bool lies_within(const fs::path& file, const fs::path& root) {
  auto folder = platform::canonical_path(root);
  if (!folder) return false;
  auto f = file.begin();
  for (auto r = folder->begin(); r != folder->end(); ++r, ++f) {
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

// Whether a file:// URI names an existing file inside the cache or the workspace, symbolic links
// and ".." resolved first.
bool file_uri_allowed(std::string_view uri, const AttachmentRoots& roots) {
  const std::optional<fs::path> path = file_uri_path(uri);
  if (!path) return false;
  auto file = platform::canonical_path(*path);
  if (!file) return false;
  return lies_within(*file, roots.cache) ||
         (roots.workspace && lies_within(*file, *roots.workspace));
}

}  // namespace

std::optional<std::string> attachment_uri(const ChannelAttachment& attachment,
                                          const AttachmentRoots& roots) {
  const std::string& key = attachment.file_key;
  if (key.starts_with(kFileScheme)) {
    if (file_uri_allowed(key, roots)) return key;
    return std::nullopt;
  }
  if (is_url(key)) return key;
  if (!is_safe_file_key(key)) return std::nullopt;
  return std::string(kFileScheme) + text::to_utf8_lossy((roots.cache / key).string());
}

AttachmentRoots AttachmentRoots::of_data_dir(std::optional<std::filesystem::path> workspace) {
  return {config::data_dir() / ".cache", std::move(workspace)};
}

bool is_safe_file_key(std::string_view key) {
  return !key.empty() && key != "." && key != ".." &&
         key.find_first_of("/\\:") == std::string_view::npos;
}

std::optional<json::Json> prepare_attachment(const ChannelAttachment& attachment,
                                             const AttachmentRoots& roots) {
  std::optional<std::string> uri = attachment_uri(attachment, roots);
  if (!uri) {
    log::write(log::Level::Warn, kLogTarget, "dropping attachment with unsafe file key",
               {{"file_key", attachment.file_key}});
    return std::nullopt;
  }
  json::Json block = json::Json::object();
  block["type"] = "resource_link";
  block["uri"] = std::move(*uri);
  block["name"] = attachment.name;
  // Trimming serves only to detect a blank type; a type with content is sent untrimmed.
  if (!text::trim_unicode_whitespace(attachment.mime_type).empty())
    block["mimeType"] = attachment.mime_type;
  if (attachment.size) block["size"] = *attachment.size;
  return block;
}

std::vector<json::Json> prepare_attachments(const std::vector<ChannelAttachment>& attachments,
                                            const AttachmentRoots& roots) {
  std::vector<json::Json> blocks;
  for (const ChannelAttachment& attachment : attachments) {
    if (auto block = prepare_attachment(attachment, roots)) blocks.push_back(std::move(*block));
  }
  return blocks;
}

}  // namespace qb::channels::prompt
