/*
 * Checks how request bodies and query strings are turned into typed values, and how refusals are
 * reported. The tests build requests in memory and hand them straight to the decoders, so no
 * server runs and the tests share no state. A decoder returns either the value or an error with a
 * status and text: 415 for the media type, 413 for size, 400 for broken JSON or a bad query, and
 * 422 for JSON that does not fit the target type. The texts are compared closely, down to line and
 * column, so a change in wording shows up here.
 */
#include "server/api/bodies.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::server::api {
namespace {

// Builds the POST request that the JSON tests pass to the decoders. The content type defaults to
// JSON, so a test names it only when the media type is what it checks.
web_server::Request json_request(std::string body, std::string content_type = "application/json") {
  web_server::Request request;
  request.method = web_server::Method::Post;
  // An empty content type leaves the header out altogether instead of sending it with an empty
  // value, which is how the table below gets its case of a request with no Content-Type.
  if (!content_type.empty()) request.headers.push_back({"Content-Type", std::move(content_type)});
  request.body = std::move(body);
  return request;
}

TEST(DecodeJsonBody, RefusalsCarryStatusAndText) {
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string text;  // the whole answer, or its beginning when `prefix`
    // Set for the cases where only the fixed opening of the text is pinned and the parser's own
    // detail after it is left open.
    bool prefix = false;
  };
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string record = "Failed to deserialize the JSON body into the target type: ";
  const Case cases[] = {
      {R"({"agentId":"codex"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"agentId":"codex"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"agentId":"codex"})", "application/jsonx", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"agentId":"codex"})", "application/json\x01", 415,
       "Expected request with `Content-Type: application/json`"},
      {"", "application/json", 400, parse, true},
      {R"({"agentId":"codex"} x)", "application/json", 400,
       parse + "trailing characters at line 1 column 21"},
      {R"({"agentId":)", "application/json", 400, parse, true},
      {"{}", "application/json", 422, record + "missing field `agentId` at line 1 column 2"},
      {"5", "application/json", 422,
       record + "invalid type: integer `5`, expected struct SelectedAgentBody at line 1 column 1"},
      {R"({"agentId":"a","agentId":"a"})", "application/json", 422,
       record + "duplicate field `agentId` at line 1 column 29"},
      {"{\n  \"agentId\": 7\n}", "application/json", 422,
       record + "agentId: invalid type: integer `7`, expected a string at line 2 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.content_type);
    auto got = decode_json_body<SelectedAgentBody>(json_request(c.body, c.content_type));
    // The test must stop here if decoding succeeded, since error() may only be read when there is
    // no value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(got.error().text.starts_with(c.text)) << got.error().text;
      // A longer text than the prefix proves that some detail from the parser follows it.
      EXPECT_GT(got.error().text.size(), c.text.size());
    } else {
      EXPECT_EQ(got.error().text, c.text);
    }
  }
}

// The body carries "agentid" with a number, which would be a type error if names were matched
// without regard to case. The nested "extra" value shows that skipping an unknown key copes with
// arrays, objects and null. The blank, line feed, carriage return and tab after the object must
// not count as trailing characters.
TEST(DecodeJsonBody, AcceptsJsonMediaTypesUnknownKeysAndTrailingWhiteSpace) {
  // Covers a parameter after the type, other letter case, and a vendor type that ends in +json.
  for (const char* type : {"application/json", "application/json; charset=utf-8",
                           "Application/JSON", "application/vnd.quillbay+json"}) {
    auto got = decode_json_body<SelectedAgentBody>(json_request(
        "{\"agentId\":\"claude\",\"agentid\":1,\"extra\":[1,{\"a\":null}]}\n \r\t", type));
    ASSERT_TRUE(got.has_value()) << type << ": " << got.error().text;
    EXPECT_EQ(got->agent_id, "claude");
  }
}

// The limit is inclusive: a body of exactly kJsonBodyLimit bytes decodes, and one byte more is
// refused with 413. Both sizes come from the constant, so the test follows it if it changes.
TEST(DecodeJsonBody, BodyLimitIsTwoMebibytes) {
  // Makes a valid body of exactly `size` bytes. The opening takes 12 bytes and the closing quote
  // and brace take 2, so a size of 100 gets 86 letters. The size must be at least 14, or the
  // unsigned subtraction wraps round.
  auto body_of = [](std::size_t size) {
    std::string body = R"({"agentId":")";
    body += std::string(size - body.size() - 2, 'a');
    body += "\"}";
    return body;
  };
  auto exact = decode_json_body<SelectedAgentBody>(json_request(body_of(kJsonBodyLimit)));
  ASSERT_TRUE(exact.has_value());
  auto over = decode_json_body<SelectedAgentBody>(json_request(body_of(kJsonBodyLimit + 1)));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().status, 413u);
  EXPECT_EQ(over.error().text, "Failed to buffer the request body: length limit exceeded");
}

TEST(DecodeJsonBody, OptionalNullAndAbsentAreTheSame) {
  auto with_null =
      decode_json_body<AgentProfileBody>(json_request(R"({"agentId":"claude","profileId":null})"));
  auto absent = decode_json_body<AgentProfileBody>(json_request(R"({"agentId":"claude"})"));
  // Both results are checked before either is dereferenced below.
  ASSERT_TRUE(with_null && absent);
  EXPECT_FALSE(with_null->profile_id.has_value());
  EXPECT_FALSE(absent->profile_id.has_value());

  auto plan = decode_json_body<LaunchPlanBody>(json_request("{}"));
  ASSERT_TRUE(plan.has_value());
  // One expectation covers the four optional fields, as any field that held a value would make the
  // whole condition true.
  EXPECT_FALSE(plan->agent_id || plan->profile_id || plan->launch_target || plan->session_id);
}

// Goes from the smallest accepted draft, through defaults inside nested objects, to the paths that
// refusals give for errors deep in the body.
TEST(DecodeJsonBody, ProfileDraftDefaultsAndNestedPaths) {
  auto minimal = decode_json_body<ModelProfileDraft>(
      json_request(R"({"label":"L","provider":"openai","auth_mode":"api_key"})"));
  // Label, provider and auth_mode are enough for a draft. The containers then start empty and the
  // switches checked here start off.
  ASSERT_TRUE(minimal.has_value());
  EXPECT_TRUE(minimal->credentials.empty());
  EXPECT_TRUE(minimal->api_configs.empty());
  EXPECT_TRUE(minimal->connections.empty());
  EXPECT_FALSE(minimal->use_settings_proxy);
  EXPECT_FALSE(minimal->provider_settings.deepseek.thinking);
  EXPECT_FALSE(minimal->provider_settings.deepseek.replay_reasoning_content);

  auto defaults = decode_json_body<ModelProfileDraft>(json_request(
      R"({"label":"L","provider":"p","auth_mode":"api_key","api_configs":{
        "anthropic":{},
        "openai-chat":{"capabilities":null,"headers":[{"name":"X","value":"y"}],
                       "models":[{"id":"m"}]}}})"));
  ASSERT_TRUE(defaults.has_value()) << defaults.error().text;
  // An empty object still creates an entry under its key, and that entry starts disabled.
  const auto& empty = defaults->api_configs.at("anthropic");
  EXPECT_FALSE(empty.enabled);
  EXPECT_FALSE(empty.capabilities.has_value());
  const auto& chat = defaults->api_configs.at("openai-chat");
  // A null here reads as absent, because the capabilities of an API configuration are optional.
  // The capabilities of a model are not, and the refusals below show null being rejected there.
  EXPECT_FALSE(chat.capabilities.has_value());
  ASSERT_EQ(chat.headers.size(), 1u);
  // A header or model that leaves out "enabled" counts as enabled, the opposite of the API
  // configuration that holds it. Swapping these defaults would silently switch off entries that do
  // not mention the key.
  EXPECT_TRUE(static_cast<bool>(chat.headers[0].enabled));
  EXPECT_FALSE(chat.headers[0].locked);
  ASSERT_EQ(chat.models.size(), 1u);
  EXPECT_TRUE(static_cast<bool>(chat.models[0].enabled));
  EXPECT_FALSE(chat.models[0].custom);
  EXPECT_TRUE(chat.models[0].capabilities.empty());

  struct Case {
    std::string api_configs;
    std::string detail;  // what the refusal text holds after the prefix
  };
  // A path joins member names with dots and puts array positions in brackets, counted from 0, so
  // models[1] is the second model. For a missing field the path ends at the object that lacks it,
  // and for a bad value it ends at the value's own member. The second case also shows that a
  // default does not make null acceptable: "enabled" may be left out but not set to null.
  const Case refusals[] = {
      {R"({"openai-chat":{"models":[{"id":"a"},{"label":"b"}]}})",
       "api_configs.openai-chat.models[1]: missing field `id`"},
      {R"({"anthropic":{"headers":[{"name":"X","value":"y","enabled":null}]}})",
       "api_configs.anthropic.headers[0].enabled: invalid type: null, expected a boolean"},
      {R"({"anthropic":{"models":[{"id":"m","capabilities":null}]}})",
       "api_configs.anthropic.models[0].capabilities: invalid type: null"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.api_configs);
    auto got = decode_json_body<ModelProfileDraft>(
        json_request(R"({"label":"L","provider":"p","auth_mode":"api_key","api_configs":)" +
                     c.api_configs + "}"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 422u);
    // Searching for the detail leaves the prefix before it and the position after it open.
    EXPECT_NE(got.error().text.find(c.detail), std::string::npos) << got.error().text;
  }

  // Enum names must match in case and punctuation. The refusal quotes the rejected name and lists
  // the accepted ones in order, so adding a mode changes this text.
  for (const char* mode : {"API_KEY", "apikey"}) {
    auto got = decode_json_body<ModelProfileDraft>(
        json_request(std::string(R"({"label":"L","provider":"p","auth_mode":")") + mode + "\"}"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 422u);
    EXPECT_NE(got.error().text.find("auth_mode: unknown variant `" + std::string(mode) +
                                    "`, expected one of `api_key`, `oauth_via_cli`, "
                                    "`google_oauth`"),
              std::string::npos)
        << got.error().text;
  }

  // An object stands where a list of models belongs. Only the path is pinned, and it passes
  // through the map key "anthropic" like any other member.
  auto models_object = decode_json_body<ProfileConnectionBody>(json_request(
      R"({"profileId":"p","agentId":"a","preference":{"bridge":{"anthropic":{"models":{}}}}})"));
  ASSERT_FALSE(models_object.has_value());
  EXPECT_EQ(models_object.error().status, 422u);
  EXPECT_NE(models_object.error().text.find("preference.bridge.anthropic.models: "),
            std::string::npos);
}

TEST(DecodeJsonBody, SessionNumbersAndToolsAreChecked) {
  struct Case {
    std::string body;
    bool accepted;
  };
  // Sizes must be whole numbers from 0 to 65535, the range of an unsigned 16-bit value. Nothing is
  // converted to fit: 80.0 is refused although it has no fraction, and so is "80" in quotes. A
  // tool name is matched by case, while a null tool is accepted.
  const Case cases[] = {
      {R"({"cols":0,"rows":65535})", true},
      {R"({"cols":70000})", false},
      {R"({"cols":-1})", false},
      {R"({"cols":80.0})", false},
      {R"({"cols":"80"})", false},
      {R"({"tool":"qwen-code"})", true},
      {R"({"tool":"Claude"})", false},
      {R"({"tool":null})", true},
  };
  for (const auto& c : cases) {
    auto got = decode_json_body<CreateSessionBody>(json_request(c.body));
    EXPECT_EQ(got.has_value(), c.accepted) << c.body;
    // EXPECT_EQ lets the loop go on after a mismatch, so this check keeps error() from being read
    // on a decoded value.
    if (!got) {
      EXPECT_EQ(got.error().status, 422u) << c.body;
    }
  }
  auto tool = decode_json_body<CreateSessionBody>(json_request(R"({"tool":"qwen-code"})"));
  // Tests the decoding result first and the optional tool inside it second, so that the double
  // dereference below is valid.
  ASSERT_TRUE(tool && tool->tool);
  EXPECT_EQ(*tool->tool, pty::PtyTool::QwenCode);

  // With both lists missing, agent_ids is the one reported. The second body supplies it, which
  // brings workspace_paths to the front.
  auto neither = decode_json_body<LaunchSessionsBatchBody>(json_request("{}"));
  ASSERT_FALSE(neither.has_value());
  EXPECT_NE(neither.error().text.find("missing field `agent_ids`"), std::string::npos);
  auto only_agents =
      decode_json_body<LaunchSessionsBatchBody>(json_request(R"({"agent_ids":["codex"]})"));
  ASSERT_FALSE(only_agents.has_value());
  EXPECT_NE(only_agents.error().text.find("missing field `workspace_paths`"), std::string::npos);
}

// Without a target type there is no shape to check, so a bare string is accepted as the whole
// body. The media type and syntax rules stay in force, with 415 and 400 as before.
TEST(DecodeJsonValue, KeepsAnyValueAndItsKeyOrder) {
  auto value = decode_json_value(json_request(R"({"b":1,"a":[true]})"));
  ASSERT_TRUE(value.has_value());
  // Writing the value back with "b" still ahead of "a" proves that members are not sorted on the
  // way in.
  EXPECT_EQ(json::to_compact(*value), R"({"b":1,"a":[true]})");
  auto scalar = decode_json_value(json_request(R"("text")"));
  ASSERT_TRUE(scalar.has_value());
  EXPECT_TRUE(scalar->is_string());
  EXPECT_EQ(decode_json_value(json_request("[1] 2")).error().status, 400u);
  EXPECT_EQ(decode_json_value(json_request("{}", "text/plain")).error().status, 415u);
}

TEST(DecodeQuery, ValuesKindsAndRefusals) {
  const std::string prefix = "Failed to deserialize query string: ";
  // Both the plus sign and %20 decode to a blank, the unknown key x is skipped, and "name=" gives
  // a present but empty string, unlike mime_type, which is not in the query at all.
  auto download = decode_query<DownloadQuery>("uri=a+b%20c&inline=true&x=1&name=");
  ASSERT_TRUE(download.has_value());
  EXPECT_EQ(download->uri, "a b c");
  EXPECT_TRUE(download->inline_);
  EXPECT_EQ(download->name, "");
  EXPECT_FALSE(download->mime_type.has_value());

  auto plain = decode_query<DownloadQuery>("uri=x");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->inline_);

  // A leading plus sign is accepted in a number, so "+5" reads as 5.
  auto list = decode_query<LaunchSessionListQuery>("limit=+5&workspace_path=");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->limit, 5u);
  EXPECT_EQ(list->workspace_path, "");
  EXPECT_FALSE(list->include_archived.has_value());

  // An empty query is valid for a type whose fields are all optional.
  auto none = decode_query<LaunchSessionListQuery>("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->workspace_path || none->limit || none->include_archived);

  struct Case {
    std::string query;
    std::string detail;  // the refusal text after the prefix begins with it
  };
  // A flag takes the exact word "true" as shown above, but not 1, not "True", and not a bare key
  // without a value. A required field and a repeated key are reported in the same words as for
  // JSON bodies.
  const Case refusals[] = {
      {"name=x", "missing field `uri`"},        {"uri=x&inline=1", "inline: "},
      {"uri=x&inline=True", "inline: "},        {"uri=x&inline", "inline: "},
      {"uri=x&uri=x", "duplicate field `uri`"},
  };
  for (const auto& c : refusals) {
    auto got = decode_query<DownloadQuery>(c.query);
    ASSERT_FALSE(got.has_value()) << c.query;
    EXPECT_EQ(got.error().status, 400u);
    EXPECT_TRUE(got.error().text.starts_with(prefix + c.detail)) << got.error().text;
  }
  // The third number is 2 to the power of 64, one more than an unsigned 64-bit value can hold. It
  // must be refused and not wrap round to 0. An empty limit is an error too, although an empty
  // workspace_path is fine.
  for (const char* query :
       {"limit=-1", "limit=", "limit=18446744073709551616", "limit=1&limit=2"}) {
    auto got = decode_query<LaunchSessionListQuery>(query);
    ASSERT_FALSE(got.has_value()) << query;
    EXPECT_EQ(got.error().status, 400u);
  }
  // The largest unsigned 64-bit value still decodes, which fixes the upper edge from the accepted
  // side.
  EXPECT_EQ(decode_query<LaunchSessionListQuery>("limit=18446744073709551615")->limit,
            18446744073709551615u);
  EXPECT_EQ(decode_query<LaunchSessionListQuery>("limit=1&limit=2").error().text,
            prefix + "duplicate field `limit`");
}

TEST(DecodeJsonBody, MemberNamesMatchExactlyAndOthersAreSkipped) {
  // The thread initialisation body: an extra member and a name in other letter case are skipped;
  // the refusal of a bad value names its member; a member given twice is refused.
  auto init = decode_json_body<WorkspaceThreadInitRequest>(
      json_request(R"({"token":"secret","Thread_id":"T","thread_id":"t","agent_id":"codex",)"
                   R"("workspace_path":"/w","PROFILE_ID":[1]})"));
  ASSERT_TRUE(init.has_value()) << init.error().text;
  EXPECT_EQ(init->thread_id, "t");
  EXPECT_EQ(init->agent_id, "codex");
  EXPECT_EQ(init->workspace_path, "/w");
  // PROFILE_ID holds an array and still causes no error, so the value of a skipped member is not
  // checked against the field it resembles.
  EXPECT_FALSE(init->profile_id || init->session_id);
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"thread_id":"t","agent_id":5})", "agent_id: invalid type: integer `5`"},
      {R"({"session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
  };
  for (const auto& [body, detail] : refusals) {
    auto got = decode_json_body<WorkspaceThreadInitRequest>(json_request(body));
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_NE(got.error().text.find(detail), std::string::npos) << got.error().text;
  }

  // A bridge model mapping: "upstreammodel" is not "upstreamModel".
  auto connection = decode_json_body<ProfileConnectionBody>(json_request(
      R"({"profileId":"p","agentId":"a","preference":{"bridge":{"anthropic":{"models":[)"
      R"({"upstreammodel":"x","fakeModelId":"f","upstreamModel":"u"}]}}}})"));
  ASSERT_TRUE(connection.has_value()) << connection.error().text;
  const auto& model = connection->preference.bridge.at("anthropic").models.at(0);
  // The misspelt key comes first with "x", so getting "u" shows that it neither filled the field
  // nor blocked the right key.
  EXPECT_EQ(model.upstream_model, "u");
  EXPECT_EQ(model.fake_model_id, "f");

  // An API configuration reads alike whatever the order of its headers and models.
  const std::string headers = R"("headers":[{"name":"X","value":"y","Locked":true,"extra":{}}])";
  const std::string models = R"("models":[{"id":"m","Label":"L","context_window":8}])";
  // Wraps the given members in a full draft and returns the decoded "anthropic" entry. The extra
  // "Model" member is there to be skipped.
  auto draft = [&](const std::string& members) {
    auto got = decode_json_body<ModelProfileDraft>(
        json_request(R"({"label":"L","provider":"p","auth_mode":"api_key","api_configs":)"
                     R"({"anthropic":{"Model":"z",)" +
                     members + "}}}"));
    // ASSERT_TRUE returns without a value and so cannot be used in a lambda that returns one.
    EXPECT_TRUE(got.has_value()) << got.error().text;
    return got->api_configs.at("anthropic");
  };
  const auto first = draft(headers + "," + models);
  EXPECT_EQ(first, draft(models + "," + headers));
  // Model, Locked and Label differ from the real names only in their capital letter, so their
  // fields keep their defaults, while context_window is spelt right and keeps its 8.
  EXPECT_FALSE(first.model.has_value());
  EXPECT_FALSE(first.headers.at(0).locked);
  EXPECT_FALSE(first.models.at(0).label.has_value());
  EXPECT_EQ(first.models.at(0).context_window, 8u);
}

}  // namespace
}  // namespace qb::server::api
