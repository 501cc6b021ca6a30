/*
 * Turns one model launch spec into what an agent process is started with: environment entries,
 * settings files and arguments. Both render functions run check_spec first, then take the context
 * window and the mapped API name and build a JSON object member by member. render_pi_launch wraps
 * that object in a JavaScript module and points the arguments at its file, while
 * render_qb_agent_launch puts it straight into an environment variable. The module text is
 * returned in the result for the caller to store. A failed check returns before any result is
 * assembled.
 */
#include "core/profiles/pi_launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/json/json.h"
#include "core/profiles/render_files.h"
#include "core/text/unicode.h"

namespace qb::profiles::pi_launch {

namespace {

// Used when the spec gives no window; the output limit then comes to min(128000, 16384) = 16384.
constexpr std::uint64_t kDefaultContextWindow = 128'000;
constexpr std::uint64_t kMaxOutputTokens = 16'384;

render::RenderError error(std::string message) {
  return {std::move(message), std::nullopt};
}

// The trimmed text serves the decision alone. A key of "  sk-secret " passes and is later exported
// with its spaces.
bool blank(std::string_view text) {
  return text::trim_unicode_whitespace(text).empty();
}

// The three checks both launches make, in this order, with the launch's name in the messages.
render::RenderResult<void> check_spec(const render::ModelLaunchSpec& spec, std::string_view who) {
  if (blank(spec.api_key)) {
    return std::unexpected(error(
        fmt::format("profile '{}' has no api_key credential for {} launch", spec.profile_id, who)));
  }
  if (blank(spec.base_url)) {
    return std::unexpected(error(fmt::format(
        "profile '{}' has no base URL configured for {} launch", spec.profile_id, who)));
  }
  if (blank(spec.model)) {
    return std::unexpected(error(
        fmt::format("profile '{}' has no model configured for {} launch", spec.profile_id, who)));
  }
  return {};
}

std::uint64_t context_window(const render::ModelLaunchSpec& spec) {
  return spec.context_window.value_or(kDefaultContextWindow);
}

json::Json headers_json(const std::map<std::string, std::string>& headers) {
  json::Json out = json::Json::object();
  for (const auto& [name, value] : headers) out[name] = value;  // std::map: sorted names
  return out;
}

}  // namespace

// Both launches call this, so the error text speaks of Pi for qb-agent too.
render::RenderResult<std::string> pi_api_name(std::string_view api_kind) {
  if (api_kind == "openai-chat") return "openai-completions";
  if (api_kind == "openai-responses") return "openai-responses";
  if (api_kind == "anthropic") return "anthropic-messages";
  return std::unexpected(error(fmt::format("Pi launch is not wired for api kind '{}'", api_kind)));
}

std::vector<std::string> input_modalities(bool image_input, bool file_input) {
  std::vector<std::string> out{"text"};
  if (image_input) out.emplace_back("image");
  if (file_input) out.emplace_back("file");
  return out;
}

std::string pi_provider_id(std::string_view first, std::string_view second) {
  return "quillbay-" + render::sanitize_id_segment(first) + "-" +
         render::sanitize_id_segment(second);
}

std::string extension_file_name(std::string_view provider_key) {
  return "pi-provider-" + render::sanitize_id_segment(provider_key) + ".mjs";
}

render::RenderResult<render::RenderedAgentConfig> render_pi_launch(render::ModelLaunchSpec spec) {
  if (auto checked = check_spec(spec, "Pi"); !checked) return std::unexpected(checked.error());
  // This one name is both the rel_path of the settings file and the tail of the "--extension"
  // path. The two must stay equal, or the argument would point at a file that was not rendered.
  const std::string file_name = extension_file_name(spec.provider_key);
  if (auto checked = render::validate_rel_path(file_name); !checked) {
    return std::unexpected(checked.error());
  }
  const std::string path =
      text::path_display(render::profile_state_dir(spec.profile_id) / file_name);

  const std::uint64_t window = context_window(spec);
  json::Json model = json::Json::object();
  model["id"] = spec.model;
  model["name"] = spec.model;
  model["input"] = input_modalities(spec.image_input, spec.file_input);
  model["contextWindow"] = window;
  // The output limit may not exceed the window: 8000 gives 8000, 200000 gives 16384.
  model["maxTokens"] = std::min(window, kMaxOutputTokens);
  model["cost"] = {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}};
  if (spec.reasoning) model["reasoning"] = true;

  json::Json provider = json::Json::object();
  provider["name"] = spec.provider_label;
  provider["baseUrl"] = spec.base_url;
  provider["apiKey"] = "$QUILLBAY_PI_API_KEY";  // the key itself never lands in the file
  // Mapped after the spec and file name checks, so an unknown api kind is reported only when those
  // have passed.
  auto api = pi_api_name(spec.api_kind);
  if (!api) return std::unexpected(api.error());
  provider["api"] = std::move(*api);
  provider["models"] = json::Json::array({std::move(model)});
  if (!spec.headers.empty()) provider["headers"] = headers_json(spec.headers);
  if (spec.auth_header) provider["authHeader"] = true;

  // JSON text doubles as JavaScript source here. to_compact turns the provider key into a quoted
  // and escaped string literal, so a key holding quotes cannot end the literal early; to_pretty
  // supplies the object literal.
  std::string extension = "export default function (pi) {\n  pi.registerProvider(" +
                          json::to_compact(json::Json(spec.provider_key)) + ", " +
                          json::to_pretty(provider) + ");\n}\n";

  render::RenderedAgentConfig out;
  // The key is moved out here because nothing below reads it again.
  out.env.emplace_back("QUILLBAY_PI_API_KEY", std::move(spec.api_key));
  out.settings_files.push_back({file_name, std::move(extension)});
  // "--provider" takes the key unsanitized, the same text registerProvider receives; the sanitized
  // form is for the file name only.
  out.args = {"--extension",     path,      "--provider",
              spec.provider_key, "--model", std::move(spec.model)};
  return out;
}

render::RenderResult<render::RenderedAgentConfig> render_qb_agent_launch(
    render::ModelLaunchSpec spec) {
  if (auto checked = check_spec(spec, "Quillbay Agent"); !checked) {
    return std::unexpected(checked.error());
  }
  const std::uint64_t window = context_window(spec);
  // Members appear in the text in the order they are set here, and the tests compare that text
  // exactly.
  json::Json config = json::Json::object();
  config["provider"] = spec.provider_key;
  auto api = pi_api_name(spec.api_kind);
  if (!api) return std::unexpected(api.error());
  config["api"] = std::move(*api);
  config["baseUrl"] = spec.base_url;
  config["model"] = spec.model;
  config["contextWindow"] = window;
  config["maxTokens"] = std::min(window, kMaxOutputTokens);
  // File input is fixed to off, so a spec with file_input set still yields only "text", plus
  // "image" when that is set.
  config["input"] = input_modalities(spec.image_input, false);
  if (spec.reasoning) config["reasoning"] = true;
  if (!spec.headers.empty()) config["headers"] = headers_json(spec.headers);
  if (spec.auth_header) config["authHeader"] = true;

  render::RenderedAgentConfig out;
  // The API key is no member of this JSON; it travels in its own variable below.
  out.env.emplace_back("QUILLBAY_MODEL_CONFIG", json::to_compact(config));
  out.env.emplace_back("QUILLBAY_MODEL_API_KEY", std::move(spec.api_key));
  return out;
}

}  // namespace qb::profiles::pi_launch
