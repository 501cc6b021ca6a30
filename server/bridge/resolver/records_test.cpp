/*
 * Pins down which JSON texts the record readers accept and the exact text the writers produce.
 * Table cases run small variations of one valid object through a reader and compare only whether
 * it succeeds. The remaining tests compare whole records, including their `unknown` maps, and
 * check that a written record reads back equal.
 */
#include "server/bridge/resolver/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::server::bridge::resolver {
namespace {

// Has the length of a SHA-256 digest in hex, 64 characters.
const std::string kSha(64, 'a');

// Both arguments are pasted in raw, so a test can pass an analysis of the wrong shape. `extra`
// lands just before the "analysis" key and must bring its own trailing comma, as in
// `"later":{"a":1},`; left empty, the text is still valid.
std::string cached_analysis_text(std::string_view analysis, std::string_view extra = "") {
  return R"({"schemaVersion":2,"contentSha256":")" + kSha + R"(","analysisSha256":")" + kSha +
         R"(","resolverProfileId":"p","resolverApiType":"anthropic","resolverModel":"m",)" +
         R"("promptVersion":"quillbay-image-description-v2","mediaType":"image/png","size":3,)" +
         std::string(extra) + R"("analysis":)" + std::string(analysis) + "}";
}

TEST(ImageAnalysisRead, ExactlyTheFourKeysOfTheirTypes) {
  struct Case {
    const char* text;
    bool reads;
  };
  // The refusals cover separate rules: a fifth key counts even when its value is null, a key may
  // be neither missing nor repeated, and list elements must be strings. The array holds the right
  // four values in field order and is still refused. After the closing brace, spaces and a line
  // feed pass, while `x` or a second object does not.
  const std::vector<Case> cases = {
      {R"({"description":"d","visibleText":[],"details":[],"uncertainties":[]})", true},
      {R"({"description":"d","visibleText":[],"details":[],"uncertainties":[]}  )"
       "\n",
       true},
      {R"({"description":"d","visibleText":[],"details":[],"uncertainties":[],"x":1})", false},
      {R"({"description":"d","visibleText":[],"details":[],"uncertainties":[],"x":null})", false},
      {R"({"description":"d","visibleText":[],"uncertainties":[]})", false},
      {R"({"description":"d","visibleText":"t","details":[],"uncertainties":[]})", false},
      {R"({"description":"d","visibleText":[1],"details":[],"uncertainties":[]})", false},
      {R"({"description":"d","description":"e","visibleText":[],"details":[],"uncertainties":[]})",
       false},
      {R"(["d",[],[],[]])", false},
      {R"({"description":"d","visibleText":[],"details":[],"uncertainties":[]} x)", false},
      {R"({"description":"d","visibleText":[],"details":[],"uncertainties":[]}{})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_image_analysis(c.text).has_value(), c.reads) << c.text;
  }
}

TEST(CachedRecordsRead, ExtraKeysSkippedButNotInsideTheAnalysis) {
  const std::string analysis =
      R"({"description":"d","visibleText":["a"],"details":[],"uncertainties":[]})";
  const auto plain = read_cached_analysis(cached_analysis_text(analysis));
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  const auto extra = read_cached_analysis(cached_analysis_text(analysis, R"("later":{"a":1},)"));
  ASSERT_TRUE(extra.has_value()) << extra.error().text;
  // Equality is defaulted and so compares `unknown` too; this holds only because the reader
  // cleared "later" from the map.
  EXPECT_EQ(*extra, *plain);
  EXPECT_EQ(write_cached_analysis(*extra), write_cached_analysis(*plain));

  // The same kind of stray key that was skipped at the top level makes the whole cached record
  // unreadable when it sits inside the analysis.
  const std::string inner_extra =
      R"({"description":"d","visibleText":[],"details":[],"uncertainties":[],"note":"x"})";
  EXPECT_FALSE(read_cached_analysis(cached_analysis_text(inner_extra)).has_value());
  EXPECT_FALSE(read_cached_analysis(cached_analysis_text(R"(["d",[],[],[]])")).has_value());
}

TEST(CachedRecordsRead, SizeMustBeAnUnsignedInteger) {
  struct Case {
    const char* size;
    bool reads;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value the field can hold. One more must fail
  // rather than wrap to 0, and a quoted number is not converted.
  const std::vector<Case> cases = {
      {"0", true},      {"18446744073709551615", true},  {"-1", false},   {"1.5", false},
      {"\"3\"", false}, {"18446744073709551616", false}, {"null", false},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"schemaVersion":1,"contentSha256":")" + kSha +
                             R"(","mediaType":"image/png","size":)" + c.size + "}";
    EXPECT_EQ(read_attachment_metadata(text).has_value(), c.reads) << c.size;
  }
  // Here "mediaType" is missing; the next check has every key but a negative version, which the
  // unsigned field cannot take.
  EXPECT_FALSE(
      read_attachment_metadata(R"({"schemaVersion":1,"contentSha256":"x","size":1})").has_value());
  EXPECT_FALSE(read_attachment_metadata(R"({"schemaVersion":-1,"contentSha256":"x",)"
                                        R"("mediaType":"image/png","size":1})")
                   .has_value());
}

TEST(Records, WriteAndReadBackKeepValuesAndKeyOrder) {
  CachedImageAnalysis record;
  record.content_sha256 = kSha;
  record.analysis_sha256 = std::string(64, 'b');
  record.resolver_profile_id = "p";
  record.resolver_api_type = "openai-chat";
  record.resolver_model = "m";
  record.prompt_version = std::string(kInspectionPromptVersion);
  record.media_type = "image/webp";
  // 2^40 does not fit in 32 bits, so a size narrowed anywhere on the way out or back would break
  // the comparison below.
  record.size = 1ULL << 40;
  record.analysis = {"a cat", {"HELLO", "world"}, {}, {"blurred corner"}, {}};
  const std::string written = write_cached_analysis(record);
  EXPECT_FALSE(written.ends_with('\n'));
  EXPECT_TRUE(written.starts_with("{\n  \"schemaVersion\": 2,\n  \"contentSha256\""));
  const auto back = read_cached_analysis(written);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, record);
  // Writing the record just read must give the same bytes, so a rewrite of a cache entry does not
  // alter it.
  EXPECT_EQ(write_cached_analysis(*back), written);

  CachedAttachmentMetadata metadata{1, kSha, "image/png", 12, {}};
  const std::string meta_text = write_attachment_metadata(metadata);
  // Comparing the full text fixes the key order, the two-space indent and the absence of a final
  // line feed all at once.
  EXPECT_EQ(meta_text, "{\n  \"schemaVersion\": 1,\n  \"contentSha256\": \"" + kSha +
                           "\",\n  \"mediaType\": \"image/png\",\n  \"size\": 12\n}");
  EXPECT_EQ(read_attachment_metadata(meta_text), metadata);

  // Empty lists are written as `[]` rather than left out, since the reader requires all four keys.
  EXPECT_EQ(json::to_compact(analysis_json(ImageAnalysis{"d", {}, {}, {}, {}})),
            R"({"description":"d","visibleText":[],"details":[],"uncertainties":[]})");
}

}  // namespace
}  // namespace qb::server::bridge::resolver
