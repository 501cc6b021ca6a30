// The Google Code Assist answer envelope: arbitrary bytes that parse as JSON are unwrapped as a
// whole body or stream event would be. An unwrapped value is a Gemini response object with
// "candidates"; a value that is refused gives one of the two envelope errors; an object that is
// already a plain Gemini response, and anything when the upstream is not Code Assist, passes
// unchanged. The same text is also wrapped as a request, whose envelope keeps only cleaned
// schemas.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json.h"
#include "core/json/parse.h"
#include "fuzz/fuzz_support.h"
#include "qb-ai-api-bridge/gemini_generate_content/google_code_assist.h"

namespace {

using namespace qb;
namespace code_assist = api_bridge::gemini_generate_content::google_code_assist;

void unwrap(const json::Json& value) {
  auto plain = code_assist::unwrap_response(value, false);
  fuzz::check(plain && *plain == value, "a plain upstream's answer passes unchanged");

  auto out = code_assist::unwrap_response(value, true);
  if (!out) {
    fuzz::check(out.error() == "Google Code Assist response must be a JSON object" ||
                    out.error() == "Google Code Assist response field must be a JSON object",
                "a refused answer names the envelope's fault");
    return;
  }
  fuzz::check(out->is_object() && out->contains("candidates"), "an answer has candidates");
  if (value.contains("candidates")) fuzz::check(*out == value, "a plain response passes");
  // Unwrapping what came out changes nothing more.
  auto again = code_assist::unwrap_response(*out, true);
  fuzz::check(again && *again == *out, "unwrapping is stable");
}

// Every schema value of the cleaned request holds only the allowed keywords.
void check_schema(const json::Json& schema) {
  const json::Json* at = &schema;
  while (at->is_object()) {
    for (const auto& [key, value] : at->items()) {
      fuzz::check(code_assist::schema_key_allowed(key), "a cleaned schema keeps allowed keys");
    }
    if (const json::Json* properties = json::find_member(*at, "properties")) {
      fuzz::check(properties->is_object(), "cleaned properties are an object");
      for (const auto& [name, property] : properties->items()) check_schema(property);
    }
    at = json::find_member(*at, "items");
    if (at == nullptr) return;
  }
}

void wrap(json::Json value) {
  const bool object = value.is_object();
  auto wrapped = code_assist::wrap_request(std::move(value), "m", "p", "id");
  fuzz::check(wrapped.has_value() == object, "only an object is wrapped");
  if (!wrapped) return;
  const json::Json& request = wrapped->at("request");
  fuzz::check(!request.contains("model") && !request.contains("__qb_model") &&
                  !request.contains("__qb_stream"),
              "the request loses the routing members");
  const json::Json* tools = json::find_member(request, "tools");
  if (tools == nullptr || !tools->is_array()) return;
  for (const json::Json& tool : *tools) {
    for (const char* list : {"function_declarations", "functionDeclarations"}) {
      const json::Json* declarations = json::find_member(tool, list);
      if (declarations == nullptr || !declarations->is_array()) continue;
      for (const json::Json& declaration : *declarations) {
        for (const char* schema : {"parameters", "response"}) {
          if (const json::Json* found = json::find_member(declaration, schema)) {
            check_schema(*found);
          }
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value) return 0;
  unwrap(*value);
  wrap(std::move(*value));
  return 0;
}
