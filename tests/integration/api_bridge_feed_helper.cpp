// Turns an upstream answer into the bytes a client of another API kind receives, as the bridge
// sends them: a whole body, or a server-sent event stream.
//
//   api_bridge_feed_helper <upstream kind> <client kind> whole|stream [provider] [split]
//   api_bridge_feed_helper <client kind> <upstream kind> request
//
// The kinds are "openai-chat", "openai-responses", "anthropic" and "gemini"; the provider id
// chooses the provider rules ("kimi", "minimax", ...; "-" for none); `split` cuts the upstream
// stream into pieces of that many bytes (default: one piece). Reads the upstream bytes from
// standard input and writes the client's bytes to standard output. The request form reads a
// client's request body and writes the upstream body it becomes. A failure of the stream is
// printed to standard error with exit status 3 after the bytes sent before it; other failures
// give status 1, wrong arguments 2.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "qb-ai-api-bridge/completion/completion.h"
#include "qb-ai-api-bridge/neutral/model.h"
#include "qb-ai-api-bridge/providers/compat_stream.h"
#include "qb-ai-api-bridge/providers/provider_compat.h"
#include "qb-ai-api-bridge/stream_translator.h"
#include "qb-ai-api-bridge/translator/translator.h"

namespace {

using namespace qb::api_bridge;
using qb::api_bridge::completion::decode_upstream_response;
using qb::api_bridge::neutral::api_type_text;
using qb::api_bridge::neutral::ApiType;
using qb::json::Json;

// A fixed creation time, so that the same input always gives the same bytes.
constexpr std::int64_t kNow = 1760000000;

std::optional<ApiType> kind_named(std::string_view text) {
  for (ApiType kind :
       {ApiType::OpenAiResponses, ApiType::OpenAiChat, ApiType::Anthropic, ApiType::Gemini}) {
    if (api_type_text(kind) == text) return kind;
  }
  return std::nullopt;
}

void write(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: api_bridge_feed_helper <upstream kind> <client kind> whole|stream "
                 "[provider] [split]\n";
    return 2;
  }
  const auto upstream = kind_named(argv[1]);
  const auto client = kind_named(argv[2]);
  const std::string_view mode = argv[3];
  const std::string_view provider = argc > 4 ? argv[4] : "-";
  std::size_t split = 0;
  if (argc > 5) {
    const std::string_view text = argv[5];
    if (std::from_chars(text.data(), text.data() + text.size(), split).ec != std::errc{}) {
      split = 0;
    }
  }
  if (!upstream || !client || (mode != "whole" && mode != "stream" && mode != "request")) {
    std::cerr << "api_bridge_feed_helper: unknown kind or mode\n";
    return 2;
  }
  const std::string input{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  providers::CompatStreamFixups fixups(
      providers::ProviderCompat::detect(provider, {}, providers::ThinkingPreference::Unset));

  if (mode == "request") {
    // Here the first kind is the client's, the second the upstream's.
    auto body = qb::json::parse(input);
    if (!body) {
      std::cerr << "invalid JSON: " << body.error().message() << '\n';
      return 1;
    }
    auto request = translator::decode_request(*upstream, std::move(*body));
    if (!request) {
      std::cerr << request.error().message() << '\n';
      return 1;
    }
    auto encoded = translator::encode_request(*client, *request);
    if (!encoded) {
      std::cerr << encoded.error().message() << '\n';
      return 1;
    }
    write(qb::json::to_compact(*encoded));
    return 0;
  }
  if (mode == "whole") {
    auto body = qb::json::parse(input);
    if (!body) {
      std::cerr << "upstream returned invalid JSON: " << body.error().message() << '\n';
      return 1;
    }
    if (*upstream == ApiType::OpenAiChat) fixups.fix_upstream_event(*body);
    auto events = decode_upstream_response(*upstream, std::move(*body));
    if (!events) {
      std::cerr << events.error().message() << '\n';
      return 1;
    }
    fixups.fix_stream_events(*events);
    write(qb::json::to_compact(
        completion::render_client_body(*client, std::move(*events), std::nullopt, kNow)));
    return 0;
  }

  StreamTranslatorOptions options;
  options.upstream = *upstream;
  options.client = *client;
  options.fixups = &fixups;
  StreamTranslator translator(std::move(options));
  std::string out;
  const std::size_t step = split == 0 ? input.size() : split;
  std::expected<void, StreamError> result;
  for (std::size_t at = 0; at < input.size() && result; at += step) {
    result = translator.push(std::string_view(input).substr(at, step), out);
  }
  if (result) result = translator.finish(out);
  write(out);
  if (!result) {
    std::cerr << result.error().message() << '\n';
    return 3;
  }
  return 0;
}
