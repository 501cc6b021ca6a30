// What the window's page hands the shell: addresses it navigates to (links of any page text) and
// the picker's request. An origin is a canonical "http(s)://host[:port]" that reads back as
// itself; the window follows only addresses of its own origin; a request that reads never asks
// for several folders and names only plain extensions, and its answer is JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/parse.h"
#include "desktop/shell/navigation.h"
#include "desktop/shell/picker.h"
#include "fuzz/fuzz_support.h"

using namespace qb;
namespace shell = desktop::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const std::string origin = shell::origin_of(text);
  if (!origin.empty()) {
    fuzz::check(origin.starts_with("http://") || origin.starts_with("https://"),
                "an origin is a web origin");
    const auto host = std::string_view(origin).substr(origin.find("//") + 2);
    fuzz::check(host.find_first_of("/?#@\\") == std::string_view::npos,
                "an origin has no path, query, fragment or user part");
    fuzz::check(shell::origin_of(origin) == origin, "an origin reads back as itself");
  }
  const std::string page = "http://127.0.0.1:4100";
  if (shell::decide_navigation(page, text, false) == shell::Navigation::Follow)
    fuzz::check(origin == page || text == "about:blank" || text == "about:srcdoc",
                "the window follows only its own origin");
  fuzz::check(shell::decide_navigation(page, text, true) != shell::Navigation::Follow,
              "a new window never opens inside the program");

  if (auto request = shell::parse_pick_request(text)) {
    fuzz::check(!(request->directory && request->multiple), "one folder at a time");
    fuzz::check(!request->title.empty(), "a picker has a title");
    for (const auto& filter : request->filters) {
      for (const auto& extension : filter.extensions)
        fuzz::check(!extension.empty() && extension.find('/') == std::string::npos,
                    "extensions are plain");
    }
    fuzz::check(json::parse(shell::pick_answer(*request, {std::string(text)})).has_value(),
                "an answer is JSON");
  }
  return 0;
}
