/*
 * Checks the path from JSON content through parts to neutral blocks and back, comparing compact
 * JSON text at each stage. The first tests cover reading and writing content and parts without
 * blocks, including the error texts. Later ones map parts to blocks, write blocks in both part
 * styles, and finally join the two directions in a round trip. The helpers blocks_of and written
 * let the tables state blocks and parts as JSON, so a failure there can come from the block reader
 * or writer as well as from the conversion.
 */
#include "qb-ai-api-bridge/openai/content.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai {
namespace {

using json::Json;
using neutral::ContentBlock;
using wire::testing::compact;
using wire::testing::j;

// Listed in the order of the alternatives of OpenAiContent, because form_of casts the variant's
// index to this type. Reordering either one alone would give wrong names to the forms.
enum class Form { Text, Parts, Null, Other };

Form form_of(const OpenAiContent& content) {
  return static_cast<Form>(content.index());
}

// A list counts as parts when every element can be read as one; a lone "b" or a part without a
// type sends the whole list to Other, which comes back unchanged. Content read as parts may come
// back altered: an image_url string becomes an object with "url", a detail of 3 disappears, and a
// null under a named key is dropped, while a null under an unnamed key such as "file_id" is kept.
TEST(OpenAiContentTest, ReadsTheFirstFormThatFitsAndWritesItBack) {
  struct Case {
    std::string_view input;
    Form form;
    std::string_view written;
  } cases[] = {
      {R"("")", Form::Text, R"("")"},
      {"[]", Form::Parts, "[]"},
      {"null", Form::Null, "null"},
      {"5", Form::Other, "5"},
      {"true", Form::Other, "true"},
      // A single part outside a list stays as it came, key order included.
      {R"({"text":"a","type":"text"})", Form::Other, R"({"text":"a","type":"text"})"},
      // A list with a string in it, or a part without "type", is held whole.
      {R"([{"type":"text","text":"a"},"b"])", Form::Other, R"([{"type":"text","text":"a"},"b"])"},
      {R"([{"text":"a"}])", Form::Other, R"([{"text":"a"}])"},
      {R"([{"type":"image_url","image_url":{"detail":"low"}}])", Form::Other,
       R"([{"type":"image_url","image_url":{"detail":"low"}}])"},
      // Parts: named keys first, the others in key order, nulls of named keys dropped.
      {R"([{"type":"text","text":null}])", Form::Parts, R"([{"type":"text"}])"},
      {R"([{"text":"w","type":"input_text"}])", Form::Parts,
       R"([{"type":"input_text","text":"w"}])"},
      {R"([{"media_type":"a/b","type":"input_file","file_id":null,"filename":"f"}])", Form::Parts,
       R"([{"type":"input_file","file_id":null,"filename":"f","media_type":"a/b"}])"},
      {R"([{"type":"image_url","image_url":"data:image/png;base64,AA"}])", Form::Parts,
       R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}])"},
      {R"([{"type":"image_url","image_url":{"image_url":"u"}}])", Form::Parts,
       R"([{"type":"image_url","image_url":{"url":"u"}}])"},
      {R"([{"type":"image_url","image_url":{"image_url":"x","url":"u","z":1}}])", Form::Parts,
       R"([{"type":"image_url","image_url":{"url":"u","image_url":"x","z":1}}])"},
      {R"([{"type":"image_url","image_url":{"url":"u","detail":3}}])", Form::Parts,
       R"([{"type":"image_url","image_url":{"url":"u"}}])"},
      {R"([{"type":"image_url","image_url":null}])", Form::Parts, R"([{"type":"image_url"}])"},
      {R"([{"type":"input_image","input_image":"s"}])", Form::Parts,
       R"([{"type":"input_image","input_image":"s"}])"},
      {R"([{"refusal":"no","file":{"b":1,"a":2},"type":"refusal"}])", Form::Parts,
       R"([{"type":"refusal","file":{"b":1,"a":2},"refusal":"no"}])"},
  };
  for (const auto& c : cases) {
    OpenAiContent content = OpenAiContent::deserialize(j(c.input));
    // The form is checked apart from the text, since a value held whole and a list of parts can be
    // written alike.
    EXPECT_EQ(form_of(content), c.form) << c.input;
    EXPECT_EQ(compact(content.serialize()), c.written) << c.input;
  }
}

// These are the reasons a list falls back to the Other form, seen here on single parts, because
// reading OpenAiContent reports no error. With "url" set to 5, the valid "image_url" beside it is
// not tried.
TEST(OpenAiContentTest, PartReaderErrors) {
  struct Case {
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {R"({"text":"a"})", "missing field `type`"},
      {R"({"type":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"x","image_url":{"detail":"low"}})", "image_url object must include url"},
      {R"({"type":"x","image_url":{"url":5,"image_url":"u"}})",
       "image_url object must include url"},
      {R"({"type":"x","image_url":3})", "image_url must be a string or object"},
      {R"({"type":"x","image_url":true})", "image_url must be a string or object"},
      {R"({"type":"x","image_url":[]})", "image_url must be a string or object"},
      {"[]", "invalid type: sequence, expected struct OpenAiContentPart"},
  };
  for (const auto& c : cases) {
    auto read = OpenAiContentPart::deserialize(j(c.input));
    // Stops the test at the first input that is accepted, because error() may not be called on a
    // result that holds a value.
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error(), c.error) << c.input;
  }
}

// Covers parts built in code, where `extra` can hold names that a read would have put into fields.
// This is how the Responses image is written, with image_url as a plain string.
TEST(OpenAiContentTest, BuiltPartWritesExtraEntriesAmongTheNamedKeys) {
  OpenAiContentPart part;
  part.type = "input_image";
  part.extra = {{"image_url", "https://x/a.png"}, {"detail", "low"}};
  // The extra entries follow "type" in key order, so "detail" comes before "image_url" although it
  // was added second.
  EXPECT_EQ(compact(part.serialize()),
            R"({"type":"input_image","detail":"low","image_url":"https://x/a.png"})");
  // An entry named like a present named key replaces its value where it stands.
  part.text = "t";
  part.extra = {{"text", "u"}, {"a", 1}};
  EXPECT_EQ(compact(part.serialize()), R"({"type":"input_image","text":"u","a":1})");
}

// Covers nested and flat sources as well as wrong types. A chat image loses its detail, whereas
// "input_image" keeps detail and file_id as extensions. An "input_image" with url 5 still gives an
// image from its data, but a source that is no object, such as 3 for an image or "x" for a file,
// becomes an unknown block holding just that value. An "image_url" part without the key is kept
// whole as unknown.
TEST(OpenAiContentTest, ToBlocksMapsEachPartByItsType) {
  struct Case {
    std::string_view content;
    std::string_view blocks;  // the blocks' JSON forms
  } cases[] = {
      {"null", "[]"},
      {R"("")", R"([{"type":"text","text":""}])"},
      {"7", R"([{"type":"unknown","raw":7}])"},
      {R"([{"type":"text"},{"type":"input_text","text":"t"},{"type":"output_text","output_text":"o","text":"x"}])",
       R"([{"type":"text","text":""},{"type":"text","text":"t"},{"type":"text","text":"o"}])"},
      {R"([{"type":"image_url","image_url":{"url":"https://i","detail":"high"}}])",
       R"([{"type":"image","url":"https://i"}])"},
      {R"([{"type":"input_image","image_url":{"url":"u","detail":"low"},"file_id":"f"}])",
       R"([{"type":"image","url":"u","extensions":{"detail":"low","file_id":"f"}}])"},
      {R"([{"type":"input_image","detail":"low","image_url":"https://x"}])",
       R"([{"type":"image","url":"https://x","extensions":{"detail":"low"}}])"},
      {R"([{"type":"input_image","input_image":{"media_type":"image/png","data":"AA","url":5}}])",
       R"([{"type":"image","mediaType":"image/png","data":"AA"}])"},
      {R"([{"type":"input_image","input_image":3}])", R"([{"type":"unknown","raw":3}])"},
      {R"([{"type":"file","file":{"file_id":"id1","filename":"a.pdf"}}])",
       R"([{"type":"file","filename":"a.pdf","extensions":{"file_id":"id1"}}])"},
      {R"([{"type":"input_file","file_data":"https://x/f.pdf"}])",
       R"([{"type":"file","url":"https://x/f.pdf"}])"},
      {R"([{"type":"input_file","file_data":"data:application/pdf;base64,AA","url":1,"name":"n"}])",
       R"([{"type":"file","filename":"n","data":"data:application/pdf;base64,AA"}])"},
      {R"([{"type":"file","file":"x"}])", R"([{"type":"unknown","raw":"x"}])"},
      {R"([{"type":"image_url"},{"type":"refusal","refusal":"no"}])",
       R"([{"type":"unknown","raw":{"type":"image_url"}},{"type":"unknown","raw":{"type":"refusal","refusal":"no"}}])"},
  };
  for (const auto& c : cases) {
    Json blocks = Json::array();
    // The content is a temporary, so this runs the overload that takes texts over. The blocks own
    // their data and outlive it.
    for (const auto& block : content::to_blocks(OpenAiContent::deserialize(j(c.content)))) {
      blocks.push_back(serialize(block));
    }
    EXPECT_EQ(compact(blocks), c.blocks) << c.content;
  }
  // Absent content needs its own check, since JSON text can express null but not a missing value.
  EXPECT_TRUE(content::to_blocks(std::nullopt).empty());
}

// Reads the blocks from their JSON forms, the way tests write them.
std::vector<ContentBlock> blocks_of(std::string_view text) {
  std::vector<ContentBlock> out;
  for (const auto& value : j(text)) {
    auto block = json::from_json<ContentBlock>(value);
    // Records the failure and goes on; a fatal assertion cannot be used in a function that returns
    // a value.
    if (!block) ADD_FAILURE() << block.error().text;
    // A block that cannot be read is left out, so the list comes out shorter and the comparison in
    // the calling test fails too.
    if (block) out.push_back(std::move(*block));
  }
  return out;
}

// Gives the parts as one JSON array text, brackets included, which is why callers compare against
// bracketed strings.
std::string written(const std::vector<ContentBlock>& blocks, content::PartStyle style) {
  Json parts = Json::array();
  for (const auto& part : content::blocks_to_parts(blocks, style)) {
    parts.push_back(part.serialize());
  }
  return compact(parts);
}

// The styles differ most for files: with both url and data, chat writes the data and Responses the
// url, and a file with only a url is sent by chat as "file_data". A file id that is not a string,
// such as 7, does not win over the url but is still written as an extension. Unknown blocks, tool
// calls and reasoning come out the same in both styles.
TEST(OpenAiContentTest, BlocksToPartsInBothStyles) {
  struct Case {
    std::string_view block;
    std::string_view chat;
    std::string_view responses;
  } cases[] = {
      {R"({"type":"text","text":""})", R"({"type":"text","text":""})",
       R"({"type":"input_text","text":""})"},
      // The chat form drops extensions; the Responses form sets them as keys of the part.
      {R"({"type":"image","url":"https://i","extensions":{"detail":"low","image_url":"x"}})",
       R"({"type":"image_url","image_url":{"url":"https://i"}})",
       R"({"type":"input_image","detail":"low","image_url":"x"})"},
      {R"({"type":"image","mediaType":"image/png","data":"AAAA"})",
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})",
       R"({"type":"input_image","image_url":"data:image/png;base64,AAAA"})"},
      {R"({"type":"image","data":"data:image/gif;base64,R0"})",
       R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,R0"}})",
       R"({"type":"input_image","image_url":"data:image/gif;base64,R0"})"},
      {R"({"type":"image"})", R"({"type":"image_url","image_url":{"url":""}})",
       R"({"type":"input_image"})"},
      // Files: a string file id wins over a url and data; other extensions follow.
      {R"({"type":"file","filename":"a.pdf","url":"https://f","extensions":{"file_id":"id1","z":1}})",
       R"({"type":"file","file":{"filename":"a.pdf","file_id":"id1","z":1}})",
       R"({"type":"input_file","file_id":"id1","z":1})"},
      {R"({"type":"file","mediaType":"application/pdf","filename":"a.pdf","data":"AA"})",
       R"({"type":"file","file":{"filename":"a.pdf","file_data":"AA"}})",
       R"({"type":"input_file","file_data":"AA","filename":"a.pdf"})"},
      {R"({"type":"file","filename":"a.pdf","url":"https://f","data":"AA"})",
       R"({"type":"file","file":{"filename":"a.pdf","file_data":"AA"}})",
       R"({"type":"input_file","file_url":"https://f"})"},
      {R"({"type":"file","url":"https://f","extensions":{"file_id":7,"filename":"e"}})",
       R"({"type":"file","file":{"file_data":"https://f","file_id":7,"filename":"e"}})",
       R"({"type":"input_file","file_id":7,"file_url":"https://f","filename":"e"})"},
      {R"({"type":"file"})", R"({"type":"file","file":{}})", R"({"type":"input_file"})"},
      // What has no part form of its own.
      {R"({"type":"unknown","raw":{"type":"refusal","refusal":"no"}})",
       R"({"type":"refusal","refusal":"no"})", R"({"type":"refusal","refusal":"no"})"},
      {R"({"type":"unknown","raw":[1]})", R"({"type":"unknown","raw":[1]})",
       R"({"type":"unknown","raw":[1]})"},
      {R"({"type":"unknown","raw":{"refusal":"no"}})",
       R"({"type":"unknown","raw":{"refusal":"no"}})",
       R"({"type":"unknown","raw":{"refusal":"no"}})"},
      {R"({"type":"tool_call","id":"c","name":"f","arguments":{"a":1}})",
       R"({"type":"unknown","raw":{"type":"tool_call","id":"c","name":"f","arguments":{"a":1}}})",
       R"({"type":"unknown","raw":{"type":"tool_call","id":"c","name":"f","arguments":{"a":1}}})"},
      {R"({"type":"reasoning","text":"r"})",
       R"({"type":"unknown","raw":{"type":"reasoning","text":"r"}})",
       R"({"type":"unknown","raw":{"type":"reasoning","text":"r"}})"},
  };
  for (const auto& c : cases) {
    // blocks_of expects a list; given the bare object, it would loop over the object's member
    // values instead of reading one block.
    std::string block = "[" + std::string(c.block) + "]";
    // The blocks are read anew for each style, so neither check depends on the other.
    EXPECT_EQ(written(blocks_of(block), content::PartStyle::Chat), "[" + std::string(c.chat) + "]")
        << c.block;
    EXPECT_EQ(written(blocks_of(block), content::PartStyle::Responses),
              "[" + std::string(c.responses) + "]")
        << c.block;
  }
}

// Shows what is lost or moved on the way. A refusal survives because the unknown block holds the
// whole part, and a file id survives as an extension. A web address under "file_data" comes back
// under "file_url", since reading turned it into a url and the Responses form has a key for that.
TEST(OpenAiContentTest, PartsSurviveARoundTripThroughBlocks) {
  struct Case {
    content::PartStyle style;
    std::string_view parts;
    std::string_view again;  // empty: the same parts
  } cases[] = {
      {content::PartStyle::Chat,
       R"([{"type":"text","text":"a"},{"type":"file","file":{"filename":"f.pdf","file_id":"id"}},{"type":"refusal","refusal":"no"}])",
       ""},
      // The image's "detail" has no place in the chat block.
      {content::PartStyle::Chat,
       R"([{"type":"image_url","image_url":{"url":"https://i","detail":"high"}}])",
       R"([{"type":"image_url","image_url":{"url":"https://i"}}])"},
      {content::PartStyle::Responses,
       R"([{"type":"input_image","detail":"low","image_url":"https://i"},{"type":"input_file","file_id":"id"}])",
       ""},
      {content::PartStyle::Responses, R"([{"type":"input_file","file_data":"https://x/f.pdf"}])",
       R"([{"type":"input_file","file_url":"https://x/f.pdf"}])"},
  };
  for (const auto& c : cases) {
    auto blocks = content::to_blocks(OpenAiContent::deserialize(j(c.parts)));
    // The comparison is on text, so the inputs in the table have to list their keys in the order
    // the writer uses.
    EXPECT_EQ(written(blocks, c.style), c.again.empty() ? c.parts : c.again) << c.parts;
  }
}

}  // namespace
}  // namespace qb::api_bridge::openai
