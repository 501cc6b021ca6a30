#pragma once

// The launch configuration of Pi and of the program's own qb-agent, which take their model
// endpoint from launch data of their own rather than from environment templates: for Pi a small
// extension module that registers the provider (its key stays in an environment variable), for
// qb-agent one JSON model configuration in the environment.

#include <string>
#include <string_view>
#include <vector>

#include "core/profiles/render.h"

namespace qb::profiles::pi_launch {

// "openai-chat" -> "openai-completions", "openai-responses" -> "openai-responses",
// "anthropic" -> "anthropic-messages"; anything else fails with
// "Pi launch is not wired for api kind '<kind>'".
render::RenderResult<std::string> pi_api_name(std::string_view api_kind);

// "text", then "image" and "file" when set.
std::vector<std::string> input_modalities(bool image_input, bool file_input);

// "quillbay-" + sanitize_id_segment(first) + "-" + sanitize_id_segment(second).
std::string pi_provider_id(std::string_view first, std::string_view second);

// "pi-provider-" + sanitize_id_segment(provider_key) + ".mjs".
std::string extension_file_name(std::string_view provider_key);

// env [QUILLBAY_PI_API_KEY], settings_files [the extension module], args ["--extension", its
// path in the profile's state directory, "--provider", key, "--model", model].
render::RenderResult<render::RenderedAgentConfig> render_pi_launch(render::ModelLaunchSpec spec);

// env [QUILLBAY_MODEL_CONFIG (compact JSON), QUILLBAY_MODEL_API_KEY]; no files, no arguments.
render::RenderResult<render::RenderedAgentConfig> render_qb_agent_launch(
    render::ModelLaunchSpec spec);

}  // namespace qb::profiles::pi_launch
