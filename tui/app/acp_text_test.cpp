/*
 * Checks the JSON readers through literal payloads and exact expected strings. The mode tests
 * share one sample or build their own, the permission tests cover prompt text and the choice of an
 * answer, and the last test covers text collection. Several tests run a table of cases and print
 * the failing input. Because whole strings are compared, a change of wording, numbering or spacing
 * in the shown text must be made here too.
 */
#include "tui/app/acp_text.h"

#include <gtest/gtest.h>

namespace qb::tui::app {
namespace {

using json::Json;

// Wraps the parsed value in an optional because the mode functions take one, with none standing
// for a session that reported no modes.
std::optional<Json> modes(std::string_view text) {
  return Json::parse(text);
}

const auto kPlanModes = modes(R"({"source":"session_mode","currentValue":"plan","options":[
    {"value":"default","name":"Default"},{"value":"plan","name":"Plan"}]})");

// Works on a copy of the shared sample, changing one key at a time so that each difference in the
// output has one cause.
TEST(SessionModes, ListingMarksTheCurrentOptionAndLabelsIt) {
  EXPECT_EQ(mode::listing(kPlanModes),
            "Session mode\n1 Default (default)\n2 Plan (plan) *\nUse /mode <number|value>.");
  EXPECT_EQ(mode::current_label(kPlanModes), "Plan");

  // A current value that is not among the options leaves the listing without a " *" mark, and the
  // label falls back to the raw value.
  auto other = kPlanModes;
  (*other)["currentValue"] = "other";
  EXPECT_EQ(mode::listing(other),
            "Session mode\n1 Default (default)\n2 Plan (plan)\nUse /mode <number|value>.");
  EXPECT_EQ(mode::current_label(other), "other");
  (*other)["name"] = "  Permissions ";
  // The title is taken from "name" with its outer spaces removed.
  EXPECT_TRUE(mode::listing(other)->starts_with("Permissions\n1 "));
}

// Each payload breaks one requirement: the source in the wrong letter case, no current value, only
// an empty group, a blank option value, "options" as an object, and an array at the top level.
TEST(SessionModes, UnreadableDescriptionsGiveNoView) {
  for (const char* text : {
           R"({"source":"Session_Mode","currentValue":"a","options":[{"value":"a","name":"A"}]})",
           R"({"source":"session_mode","options":[{"value":"a","name":"A"}]})",
           R"({"source":"session_mode","currentValue":"a","options":[{"options":[]}]})",
           R"({"source":"session_mode","currentValue":"a","options":[{"value":" ","name":"A"}]})",
           R"({"source":"session_mode","currentValue":"a","options":{}})",
           R"(["session_mode"])",
       }) {
    EXPECT_FALSE(mode::view(modes(text))) << text;
  }
  EXPECT_FALSE(mode::view(std::nullopt));
  EXPECT_FALSE(mode::current_label(std::nullopt));
  // The current value may come under any of its four names, the first present one wins.
  auto v = mode::view(modes(
      R"({"source":" config_option ","modeId":"m","mode_id":"x","configId":"cfg","options":[{"value":"m","name":"M"}]})"));
  // The source was given with spaces around it, so this also shows that it is trimmed before it is
  // compared.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->current, "m");
  EXPECT_EQ(v->config_id, "cfg");
}

// Covers groups two levels deep. The unnamed inner group passes "Models" on to B, while C keeps
// its own "Own".
TEST(SessionModes, GroupsFlattenInOrderAndPassTheirNameOn) {
  auto v = mode::view(modes(R"({"source":"session_mode","currentValue":"a","options":[
      {"value":"a","name":"A"},
      {"name":"Models","options":[
         {"options":[{"value":"b","name":"B"},{"value":"c","name":"C","group":"Own"}]},
         {"value":"d","name":"D","description":"dee"}]},
      {"value":"e"}]})"));
  ASSERT_TRUE(v);
  // Five entries carry a value, but "e" has no name and is dropped.
  ASSERT_EQ(v->options.size(), 4U);
  EXPECT_EQ(v->options[0].group, std::nullopt);
  EXPECT_EQ(v->options[1].group, "Models");
  EXPECT_EQ(v->options[2].group, "Own");
  EXPECT_EQ(v->options[3].value, "d");
  EXPECT_EQ(v->options[3].description, "dee");
}

// The names and values overlap on purpose: "Plan" is the first option's name and "plan" the second
// one's value, so the cases fix which of them wins.
TEST(SessionModes, ArgumentsMatchByNumberThenValueOrName) {
  const auto two = modes(R"({"source":"session_mode","currentValue":"a","options":[
      {"value":"a","name":"Plan"},{"value":"plan","name":"B"},{"value":"0","name":"Zero"}]})");
  // "0" reaches the third option by its value, not by position. "4" is past the end and matches
  // nothing. The twenty nines overflow, are then compared as text and match nothing either.
  struct Case {
    const char* argument;
    std::optional<std::string> match;
  } cases[] = {
      {"1", "a"},          {"+2", "plan"},     {" 3 ", "0"},
      {"4", std::nullopt}, {"0", "0"},         {"plan", "a"},
      {"PLAN", "a"},       {"b", "plan"},      {"-1", std::nullopt},
      {"+", std::nullopt}, {"", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mode::match_option(two, c.argument), c.match) << c.argument;
  }
  EXPECT_FALSE(mode::match_option(std::nullopt, "1"));
}

// Also pins the fallbacks for the title and for option ids.
TEST(PermissionText, PromptNumbersTheOptionsUnderTheTitle) {
  const auto request = Json::parse(R"({"toolCall":{"title":"Run ls"},"options":[
      {"optionId":"allow_once","name":"Allow once","kind":"allow_once"},
      {"optionId":"reject_once","name":"Reject","kind":"reject_once"}]})");
  EXPECT_EQ(permission::prompt("7", request),
            "Permission required: Run ls [7]\n1 Allow once (allow_once)\n2 Reject (reject_once)\n"
            "Use /allow [number|option-id] or /deny.");

  // The blank toolCall title gives way to its kind, "edit". The entry without an id and the bare 3
  // are skipped, so "snake" is number 2.
  const auto odd = Json::parse(R"({"title":"  ","toolCall":{"title":" ","kind":"edit"},"options":[
      {"optionId":"same","name":"same"},{"option_id":"snake"},{"name":"no id"},3]})");
  EXPECT_EQ(permission::prompt("r", odd),
            "Permission required: edit [r]\n1 same\n2 snake\nUse /allow [number|option-id] or "
            "/deny.");
  // Missing, empty, unusable and wrongly typed options all produce the same text, and a blank
  // request title counts as none.
  for (const char* text : {R"({})", R"({"options":[]})", R"({"options":[{"name":"x"}]})",
                           R"({"title":" ","options":"x"})"}) {
    EXPECT_EQ(permission::prompt("1", Json::parse(text)),
              "Permission required: Permission requested [1]\nno selectable options\nUse /allow "
              "[number|option-id] or /deny.")
        << text;
  }
}

// A given argument must match by id or position; "3" with two options yields nothing instead of
// the default choice.
TEST(PermissionText, AllowChoosesByIdNumberOrFirstNonRejection) {
  const auto mixed = Json::parse(R"({"options":[{"optionId":"a1","kind":"allow_once"},
      {"optionId":"r1","kind":"reject_once"}]})");
  const auto rejects = Json::parse(R"({"options":[{"optionId":"x","kind":"reject_once"},
      {"optionId":"y","kind":"reject_always"}]})");
  const auto reject_first = Json::parse(R"({"options":[{"optionId":"x","kind":"reject_once"},
      {"optionId":"y","kind":"allow_once"},{"optionId":"z","kind":"rejec"}]})");
  // Holds pointers to the requests above, which outlive the table. An argument of spaces acts like
  // no argument.
  struct Case {
    const Json* request;
    std::optional<std::string_view> argument;
    std::optional<std::string> chosen;
  } cases[] = {
      {&mixed, "2", "r1"},           {&mixed, "r1", "r1"},
      {&mixed, "3", std::nullopt},   {&mixed, std::nullopt, "a1"},
      {&mixed, "  ", "a1"},          {&mixed, "+1", "a1"},
      {&mixed, "-1", std::nullopt},  {&mixed, "0", std::nullopt},
      {&rejects, std::nullopt, "x"}, {&reject_first, std::nullopt, "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission::choose_option(*c.request, c.argument), c.chosen)
        << c.argument.value_or("(none)");
  }
  EXPECT_FALSE(permission::choose_option(Json::parse(R"({"options":{}})"), std::nullopt));
}

// Text stays untrimmed and pieces are joined directly: " hi " keeps its spaces, and "one" and
// "two" become "onetwo".
TEST(ContentText, CollectsTextFromBlocksAndNesting) {
  struct Case {
    const char* content;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"type":"text","text":" hi "})", " hi "},
      {R"([{"type":"text","text":"a"},{"type":"image","data":"..."}])", "a"},
      {R"({"content":{"type":"text","text":"inner"}})", "inner"},
      {R"([{"text":"one"},{"text":"two"}])", "onetwo"},
      {R"({"text":"t","content":"ignored"})", "t"},
      {R"({"content":"c","contents":["d"],"blocks":[{"text":"e"}]})", "cde"},
      {R"({"type":"image","data":"..."})", std::nullopt},
      {R"([null, 1, true])", std::nullopt},
      {R"("plain")", "plain"},
  };
  for (const auto& c : cases) {
    const auto value = Json::parse(c.content);
    EXPECT_EQ(content_text(&value), c.text) << c.content;
  }
  // A null pointer stands for absent content and gives the same result as content without text.
  EXPECT_EQ(content_text(nullptr), std::nullopt);
}

}  // namespace
}  // namespace qb::tui::app
