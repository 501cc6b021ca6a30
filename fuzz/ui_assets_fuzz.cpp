// The web UI's answers to a request of the page: its path, Accept-Encoding and If-None-Match
// come from the request (one per line of the input). Whatever they hold, the answer is 200, 304
// or 404; a 200 carries a file of the table, stored or decoded, and every answer the policy
// headers; the mount's claim never throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/ui_assets.h"
#include "desktop/ui_assets_test_support.h"
#include "desktop/ui_server.h"
#include "fuzz/fuzz_support.h"

using namespace qb;
using namespace std::literals;
namespace ui = desktop::ui;
namespace web = server::web_server;

using namespace ui::testing;

namespace {

const ui::UiAsset kTable[] = {
    {"/assets/app.js", "text/javascript; charset=utf-8", "\"js\"", kScriptBrotli},
    {"/guide/index.html", "text/html; charset=utf-8", "\"guide\"", kIndexBrotli},
    {"/index.html", "text/html; charset=utf-8", "\"index\"", kIndexBrotli},
};

std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  const auto line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  std::string_view text = fuzz::as_text(data, size);
  const std::string path(take_line(text));
  const std::string encodings(take_line(text));
  const std::string tags(take_line(text));

  (void)ui::is_ui_page_path(path);
  web::Request request;
  request.headers = {{"Accept-Encoding", encodings}, {"If-None-Match", tags}};
  const auto answer = ui::serve_ui_path(kTable, request, path, "csp");
  fuzz::check(answer.status == 200 || answer.status == 304 || answer.status == 404,
              "the answer is a file, not modified, or missing");
  fuzz::check(answer.header("Content-Security-Policy") == "csp", "every answer has the policy");
  if (answer.status == 200) {
    const bool br = answer.header("Content-Encoding") == "br";
    const bool index = answer.header("ETag") != "\"js\"";
    const auto expected =
        br ? (index ? kIndexBrotli : kScriptBrotli) : (index ? kIndexText : kScriptText);
    fuzz::check(answer.body == expected, "a 200 carries a file of the table");
  }
  return 0;
}
