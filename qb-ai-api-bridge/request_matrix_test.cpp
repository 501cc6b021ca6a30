// The request bodies the official SDKs send (testdata/sdk/<kind>/<case>.json, captured by
// tests/sdk/capture.mjs) decoded by their kind's decoder and encoded as each of the four kinds,
// compared byte for byte with testdata/matrix/<kind>/<case>/<target kind>.json (the compact body
// and a line end). QB_UPDATE_GOLDENS=1 in the environment writes the files instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qb-ai-api-bridge/translate_test_support.h"

namespace qb::api_bridge {
namespace {

namespace fs = std::filesystem;
using testing::kAllKinds;
using testing::kind_folder;

const fs::path kTestData = QB_BRIDGE_TESTDATA;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool updating() {
  const char* flag = std::getenv("QB_UPDATE_GOLDENS");
  return flag != nullptr && std::string_view(flag) == "1";
}

struct Fixture {
  ApiType kind;
  std::string name;
};

std::vector<Fixture> sdk_fixtures() {
  std::vector<Fixture> out;
  for (ApiType kind : kAllKinds) {
    for (const auto& entry : fs::directory_iterator(kTestData / "sdk" / kind_folder(kind))) {
      if (entry.path().extension() == ".json") {
        out.push_back({kind, entry.path().stem().string()});
      }
    }
  }
  std::ranges::sort(out, {}, [](const Fixture& f) { return std::pair(f.kind, f.name); });
  return out;
}

TEST(RequestMatrix, EverySdkRequestTranslatesToEveryKindAsPinned) {
  const auto fixtures = sdk_fixtures();
  // Each kind has its captured requests; an empty folder would make the table pass vacuously.
  for (ApiType kind : kAllKinds) {
    EXPECT_TRUE(std::ranges::any_of(fixtures, [&](const Fixture& f) { return f.kind == kind; }))
        << kind_folder(kind);
  }
  for (const auto& fixture : fixtures) {
    const std::string body =
        read_file(kTestData / "sdk" / kind_folder(fixture.kind) / (fixture.name + ".json"));
    for (ApiType target : kAllKinds) {
      const std::string label = std::string(kind_folder(fixture.kind)) + "/" + fixture.name +
                                " -> " + std::string(kind_folder(target));
      auto translated = testing::translate_request_body(fixture.kind, target, body);
      if (!translated) {
        ADD_FAILURE() << label << ": " << translated.error().message();
        continue;
      }
      const std::string bytes = *translated + "\n";
      const fs::path golden = kTestData / "matrix" / kind_folder(fixture.kind) / fixture.name /
                              (std::string(kind_folder(target)) + ".json");
      if (updating()) {
        fs::create_directories(golden.parent_path());
        std::ofstream(golden, std::ios::binary) << bytes;
        continue;
      }
      if (!fs::exists(golden)) {
        ADD_FAILURE() << label << ": no golden file " << golden
                      << " (QB_UPDATE_GOLDENS=1 writes it)";
        continue;
      }
      EXPECT_EQ(read_file(golden), bytes) << label;
    }
  }
}

}  // namespace
}  // namespace qb::api_bridge
