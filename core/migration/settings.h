#pragma once

// The settings.json keys of older releases brought to their current names and places.

#include "core/json/json.h"

namespace qb::migration {

// Normalises a parsed settings.json document in place and returns whether anything changed; a
// document that is not an object is left alone. Every step works on the objects as the earlier
// steps left them (so a legacy "bridge" or "searchTool" member is normalised inside too) and
// skips itself when the object it names is missing or no object:
//  - top level: "bridge" -> "api_bridge"; "localAgentApi", "local_api" -> "local_agent_api";
//    "searchTool" -> "search_tool"; "serviceSide" -> "service_side"; "im_remote" -> "remote";
//    "working_dir" removed;
//  - "launcher"."workspace" moves to the top-level "default_workspace" unless that exists;
//  - "startkit": "portableToolchain" -> "portable_toolchain", which is added as true when missing
//    and "toolchain_mode" is exactly "managed";
//  - "integrations": the four automatic-install switches removed, and the object with them when
//    nothing is left (an integrations object that was empty already is no change);
//  - "proxy": "url" -> "http_proxy";
//  - "api_bridge": "rate_limit_retry" -> "retry_429" (inside: "delay" -> "delay_seconds",
//    "retries" -> "max_retries"), "replaceProviderWebSearch" -> "replace_provider_web_search";
//  - "search_tool": "stdioPath", "command" -> "stdio_path"; "maxResults", "num_results" ->
//    "max_results"; "searchContextSize" -> "search_context_size"; in each object of "sources":
//    "apiKey", "key" -> "api_key"; "apiKeyEnv", "keyEnv" -> "api_key_env"; "baseUrl", "url" ->
//    "base_url";
//  - "service_side": "imageInput" -> "image_input" (inside: "profileId" -> "profile_id",
//    "apiType" -> "api_type");
//  - each object of "remote"."channels": "agentId", "agent" -> "agent_id"; "profileId",
//    "profile" -> "profile_id"; "workspace", "workspace_path", "workspacePath" removed.
// A rename moves the first legacy key present to the current name unless that is there already
// (the current member always wins); every legacy key is removed, its place taken by the
// object's last member, and a moved value goes last.
bool normalize_settings(json::Json& document);

}  // namespace qb::migration
