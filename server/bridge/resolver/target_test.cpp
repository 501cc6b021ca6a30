/*
 * Checks which settings records yield a target and what build_context makes of one, without a
 * network or a real profile store. The fixture supplies both services as lambdas over its own
 * members and points the data folder at a temporary directory. Tests alter those members or swap a
 * service, call build(), and compare the resulting context or error.
 */
#include "server/bridge/resolver/target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/env.h"
#include "core/testing/temp_dir.h"

namespace qb::server::bridge::resolver {
namespace {

using api_bridge::neutral::ApiType;
using Opt = std::optional<std::string>;

TEST(ResolverTarget, OnlyACompleteRecordNamesATarget) {
  struct Case {
    const char* name;
    bool enabled;
    Opt profile_id;
    Opt api_type;
    Opt model;
    std::optional<ImageResolverTarget> target;
  };
  // Trimming applies to all three texts, tabs included, but the kind must then match exactly:
  // "Anthropic" fails on its capital and "openai" is not a full kind name. A disabled record gives
  // no target even when its other fields are complete.
  const std::vector<Case> cases = {
      {"complete, trimmed", true, " p1 ", " anthropic ", "\tvision ",
       ImageResolverTarget{"p1", "", "anthropic", "vision"}},
      {"disabled", false, "p1", "anthropic", "m", std::nullopt},
      {"capitalised kind", true, "p1", "Anthropic", "m", std::nullopt},
      {"unknown kind", true, "p1", "openai", "m", std::nullopt},
      {"blank profile", true, "  ", "gemini", "m", std::nullopt},
      {"no model", true, "p1", "gemini", Opt{}, std::nullopt},
      {"empty record", false, Opt{}, Opt{}, Opt{}, std::nullopt},
  };
  for (const auto& c : cases) {
    config::ImageInputSettings record{c.enabled, c.profile_id, c.api_type, c.model};
    EXPECT_EQ(resolver_target(record), c.target) << c.name;
    // Both functions must agree on every row, as the target exists exactly when the record counts
    // as configured.
    EXPECT_EQ(resolver_configured(record), c.target.has_value()) << c.name;
  }
}

// The service lambdas capture `this` and read config_ and client_ when called, so a test can
// change config_ after construction and the next build() sees it. The API key is set with
// surrounding blanks on purpose, to show that it gets trimmed.
class BuildContext : public ::testing::Test {
 public:
  BuildContext() : data_("resolver-data"), env_("QUILLBAY_DATA_DIR", data_.path().string()) {
    config_.base_url = "https://vision.example/v1";
    config_.profile.id = "p1";
    config_.profile.provider = "openrouter";
    config_.profile.credentials["api_key"] = "  sk-test  ";
    config_.headers = {{"X-Title", "Quillbay"}};
    config_.auth_header = true;
    config_.upstream_kind = ApiType::OpenAiChat;
    services_.target_api_config =
        [this](std::string_view id,
               std::string_view kind) -> std::expected<upstream::TargetApiConfig, BridgeHttpError> {
      if (id != config_.profile.id) {
        return std::unexpected(BridgeHttpError{404, "profile '" + std::string(id) + "' not found"});
      }
      // Checks on each lookup that build_context hands over the target's kind unchanged.
      EXPECT_EQ(kind, "openai-chat");
      return config_;
    };
    services_.http_client = [this](const profiles::ProfileDef&)
        -> std::expected<std::shared_ptr<const http::Client>, std::string> { return client_; };
  }

  std::expected<ImageResolverContext, ImageResolverError> build(std::string profile_id = "p1") {
    // The provider is left empty, as resolver_target leaves it; build_context has to fill it in
    // from the profile.
    return build_context(services_, ImageResolverTarget{profile_id, "", "openai-chat", "vl-2"},
                         std::nullopt);
  }

  // Must stay declared before env_, whose initialiser reads this directory's path. Destruction
  // runs in reverse, so env_ goes first.
  testing::TempDir data_;
  testing::ScopedEnv env_;
  upstream::TargetApiConfig config_;
  ResolverServices services_;
  std::shared_ptr<const http::Client> client_ = std::make_shared<http::Client>();
};

TEST_F(BuildContext, ReadyContextWithoutTouchingTheDisk) {
  const auto context = build();
  ASSERT_TRUE(context.has_value()) << context.error().message;
  EXPECT_EQ(context->target, (ImageResolverTarget{"p1", "openrouter", "openai-chat", "vl-2"}));
  EXPECT_EQ(context->url, "https://vision.example/v1/chat/completions");
  EXPECT_EQ(context->api_key, "sk-test");
  EXPECT_EQ(context->headers, (http::Headers{{"X-Title", "Quillbay"}}));
  EXPECT_TRUE(context->auth_header);
  EXPECT_EQ(context->api_kind, ApiType::OpenAiChat);
  EXPECT_EQ(context->client, client_);
  const auto multimodal = data_.path() / "cache" / "multimodal";
  EXPECT_EQ(context->analysis_dir, multimodal / "image-analysis");
  EXPECT_EQ(context->attachments_dir, multimodal / "attachments");
  // The cache paths are only put together; building a context must not create the folders.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "cache"));

  // Equal raw pointers show that the copy refers to the same client object rather than a second
  // one.
  const ImageResolverContext copy = *context;  // a copy shares the client
  EXPECT_EQ(copy.client.get(), context->client.get());
}

// build() still passes "openai-chat" as the target's kind, so the URL shows that the
// configuration's upstream_kind decides the endpoint. The model "vl-2" appears in the path, which
// proves that it reaches the URL builder through the small body.
TEST_F(BuildContext, GeminiTargetNamesTheModelInTheUrl) {
  config_.upstream_kind = ApiType::Gemini;
  config_.base_url = "https://generativelanguage.example";
  services_.target_api_config = [this](std::string_view, std::string_view) { return config_; };
  const auto context = build();
  ASSERT_TRUE(context.has_value()) << context.error().message;
  EXPECT_EQ(context->url, "https://generativelanguage.example/v1beta/models/vl-2:generateContent");
}

TEST_F(BuildContext, Failures) {
  struct Case {
    const char* name;
    std::function<void(BuildContext&)> change;
    std::string profile_id;
    ImageResolverError error;
  };
  // The first row keeps the lookup's 404 and its message, and the client's message also comes
  // through word for word. An absent key and a blank one give the same error. The bad header value
  // contains a carriage return and line feed, which would otherwise split the header.
  const std::vector<Case> cases = {
      {"missing profile", [](BuildContext&) {}, "gone", {404, "profile 'gone' not found"}},
      {"no api key",
       [](BuildContext& t) { t.config_.profile.credentials.clear(); },
       "p1",
       {400, "image resolver profile 'p1' has no API key"}},
      {"blank api key",
       [](BuildContext& t) { t.config_.profile.credentials["api_key"] = " \t "; },
       "p1",
       {400, "image resolver profile 'p1' has no API key"}},
      {"no client",
       [](BuildContext& t) {
         t.services_.http_client = [](const profiles::ProfileDef&)
             -> std::expected<std::shared_ptr<const http::Client>, std::string> {
           return std::unexpected(std::string(
               "Settings proxy is enabled for this profile but HTTP proxy URL is empty"));
         };
       },
       "p1",
       {400, "Settings proxy is enabled for this profile but HTTP proxy URL is empty"}},
      {"bad header",
       [](BuildContext& t) {
         t.config_.headers = {{"X-Bad", "a\r\nb"}};
       },
       "p1",
       {400, "invalid HTTP header value for 'X-Bad'"}},
  };
  // All rows share one fixture object, so the configuration and client service are saved before
  // each change and put back after it; otherwise the cleared credentials of one row would make the
  // later rows fail for the wrong reason. A failed ASSERT leaves the test at once, so the skipped
  // restore does no harm.
  for (const auto& c : cases) {
    BuildContext& self = *this;
    const auto saved_config = config_;
    const auto saved_client = services_.http_client;
    c.change(self);
    const auto context = build(c.profile_id);
    ASSERT_FALSE(context.has_value()) << c.name;
    EXPECT_EQ(context.error(), c.error) << c.name;
    config_ = saved_config;
    services_.http_client = saved_client;
  }
}

}  // namespace
}  // namespace qb::server::bridge::resolver
