/*
 * Pins the JSON text of the web search records in both directions. Small helpers turn text into a
 * record or an error message, and a record into compact text, so the tests compare plain strings.
 * Writing is checked for key order and for how absent values appear; reading is checked for what
 * is ignored, what is refused and with which message. Tables of cases cover single results and
 * whole answer lines, where a fault deep inside a nested record must refuse the entire line.
 */
#include "core/search/web_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qb::search {
namespace {

// Read from the text, as a line of the tool comes: a parsed document would already have lost a
// key given twice.
template <class T>
std::expected<T, std::string> read(const std::string& text) {
  // The type is given explicitly because it cannot be deduced from the text. A failure is reduced
  // to its message, which is what the cases compare.
  auto read = json::read_record<T>(text);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

// Compact output has no spacing and follows the order of the record's Describe fields, so tests
// can compare it with exact literals.
template <class T>
std::string write(const T& value) {
  return json::to_compact(json::to_json(value));
}

// A result with just its five required keys, in written order and without spacing, so that reading
// and writing it gives back the same text.
constexpr std::string_view kResult =
    R"({"title":"t","url":"u","snippet":"s","content":"c","source":"exa"})";

TEST(WebSearchRecords, WriteEveryMemberInOrder) {
  WebSearchRequest request;
  request.query = "q";
  // In a request an absent optional is written as null and an empty list as [], so every key is
  // present.
  EXPECT_EQ(write(request),
            R"({"query":"q","maxResults":null,"includeDomains":[],"excludeDomains":[],)"
            R"("searchContextSize":null,"providers":[]})");
  request.max_results = 3;
  request.include_domains = {"a.example"};
  request.search_context_size = "high";
  request.providers = {"exa", "brave"};
  EXPECT_EQ(write(request),
            R"({"query":"q","maxResults":3,"includeDomains":["a.example"],"excludeDomains":[],)"
            R"("searchContextSize":"high","providers":["exa","brave"]})");

  WebSearchResponse full;
  full.provider = "exa";
  full.query = "q";
  // The values follow the struct's member order, in which score and published_date come before
  // source. Unlike in a request, these two leave out their keys when absent.
  full.results.push_back({"t", "u", "s", "c", std::nullopt, std::nullopt, "exa"});
  full.results.push_back({"t2", "u2", "", "", 0.5, "2024-01-02", "exa"});
  // NaN has no JSON form. The score is present, so its key stays with null, whereas the absent
  // score of the first result drops the key.
  full.results.push_back(
      {"t3", "u3", "", "", std::numeric_limits<double>::quiet_NaN(), std::nullopt, "exa"});
  full.citations = {"u"};
  EXPECT_EQ(write(full), R"({"provider":"exa","query":"q","results":[)"
                         R"({"title":"t","url":"u","snippet":"s","content":"c","source":"exa"},)"
                         R"({"title":"t2","url":"u2","snippet":"","content":"","score":0.5,)"
                         R"("publishedDate":"2024-01-02","source":"exa"},)"
                         R"({"title":"t3","url":"u3","snippet":"","content":"","score":null,)"
                         R"("source":"exa"}],"citations":["u"]})");

  // The first 51 characters end inside the key "params", whose content was already compared above.
  SearchToolRpcRequest line{"2.0", "7", "web_search", request};
  EXPECT_EQ(write(line).substr(0, 51), R"({"jsonrpc":"2.0","id":"7","method":"web_search","pa)");
}

// A null score reads as absent and the unknown "more" is skipped, so neither is written back.
// "Title" differs in case and so is an unknown key, which leaves the required "title" missing.
TEST(WebSearchRecords, ResultsReadOnlyWhenComplete) {
  struct Case {
    std::string in;
    std::string out;  // written back, or the start of the error
  } cases[] = {
      {std::string(kResult), std::string(kResult)},
      {R"({"title":"t","url":"u","snippet":"s","content":"c","score":null,"source":"x","more":1})",
       R"({"title":"t","url":"u","snippet":"s","content":"c","source":"x"})"},
      {R"({"title":"t","url":"u","snippet":"s","source":"x"})", "missing field `content`"},
      {R"({"title":"t","url":"u","snippet":"s","content":"c"})", "missing field `source`"},
      {R"({"title":"t","url":"u","snippet":"s","content":"c","source":"x","title":"again"})",
       "duplicate field `title`"},
      {R"({"title":"t","url":"u","snippet":"s","content":"c","source":"x","score":"high"})",
       "invalid type"},
      {R"({"Title":"t","url":"u","snippet":"s","content":"c","source":"x"})",
       "missing field `title`"},
  };
  for (const auto& c : cases) {
    auto result = read<WebSearchResult>(c.in);
    const std::string got = result ? write(*result) : result.error();
    // Only the beginning is compared, so an expected "invalid type" also matches a message that
    // goes on with details.
    EXPECT_TRUE(got.starts_with(c.out)) << c.in << " -> " << got;
  }
}

// The refused lines cover a numeric id, a result entry without "source", a response without
// "citations", an error without "message", an id given twice with equal values, and a line that is
// no object.
TEST(WebSearchRecords, AnswerLinesReadWithTheirResponse) {
  const std::string response = R"({"provider":"exa","query":"q","results":[)" +
                               std::string(kResult) + R"(],"citations":["u"],"extra":{}})";
  const std::string incomplete =
      R"({"provider":"exa","query":"q","results":[{"title":"t","url":"u","snippet":"s",)"
      R"("content":"c"}],"citations":[]})";
  struct Case {
    std::string line;
    bool reads;
    std::optional<std::string> id;
    bool result;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"1","result":)" + response + "}", true, "1", true, std::nullopt},
      {R"({"id":null,"result":null,"error":null})", true, std::nullopt, false, std::nullopt},
      {R"({"id":"2","error":{"message":"no key","code":-32000,"data":{}}})", true, "2", false,
       "no key"},
      {R"({"id":3,"result":)" + response + "}", false, std::nullopt, false, std::nullopt},
      {R"({"id":"4","result":)" + incomplete + "}", false, std::nullopt, false, std::nullopt},
      {R"({"id":"5","result":{"provider":"exa","query":"q","results":[]}})", false, std::nullopt,
       false, std::nullopt},
      {R"({"id":"6","error":{"code":1}})", false, std::nullopt, false, std::nullopt},
      {R"({"id":"7","id":"7"})", false, std::nullopt, false, std::nullopt},
      {R"("text")", false, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read_line = read<SearchToolRpcResponse>(c.line);
    // Has to be an ASSERT, because the checks below dereference the record. For a refused line the
    // remaining columns are not compared.
    ASSERT_EQ(read_line.has_value(), c.reads) << c.line;
    if (!read_line) continue;
    EXPECT_EQ(read_line->id, c.id) << c.line;
    EXPECT_EQ(read_line->result.has_value(), c.result) << c.line;
    EXPECT_EQ(read_line->error ? std::optional(read_line->error->message) : std::nullopt, c.error)
        << c.line;
  }
  // Written again, a response loses the keys it does not know.
  auto again = read<WebSearchResponse>(response);
  ASSERT_TRUE(again);
  EXPECT_EQ(write(*again), R"({"provider":"exa","query":"q","results":[)" + std::string(kResult) +
                               R"(],"citations":["u"]})");
}

}  // namespace
}  // namespace qb::search
