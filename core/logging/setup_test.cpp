/*
 * Checks how logging is set up from the environment: the filter text, the colour switch, and the
 * whole path from initialisation to lines in the daily file. The last test points the data
 * directory variable at a temporary folder, so its steps depend on order: set the environment,
 * initialise, log, flush, then read the file back.
 */
#include "core/logging/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>

#include "core/logging/file_writer.h"

namespace qb::log {
namespace {

namespace fs = std::filesystem;

TEST(LogSetup, FilterFromEnvironmentFallsBackToDefault) {
  // Null, empty and unparsable text must all give the same default, which lets common::config log
  // at debug but server::api only from info.
  for (const char* value : {static_cast<const char*>(nullptr), "", "bogus=level"}) {
    const Filter f = filter_from(value);
    EXPECT_TRUE(f.enabled(Level::Info, "server::api"));
    EXPECT_FALSE(f.enabled(Level::Debug, "server::api"));
    EXPECT_TRUE(f.enabled(Level::Debug, "common::config"));
    EXPECT_FALSE(f.enabled(Level::Trace, "common::config"));
  }
  EXPECT_TRUE(filter_from("trace").enabled(Level::Trace, "server"));
}

TEST(LogSetup, NoColorTurnsColoursOffOnlyWhenNonEmpty) {
  EXPECT_TRUE(console_colours(nullptr));
  EXPECT_TRUE(console_colours(""));
  EXPECT_FALSE(console_colours("1"));
}

TEST(LogSetup, InitWritesFilteredLinesToTheDailyFileInTheDataDir) {
  const fs::path data =
      fs::temp_directory_path() / ("qb-logsetup-" + std::to_string(std::random_device{}()));
  const char* old_data = std::getenv("QUILLBAY_DATA_DIR");
  // Copied before setenv, which may invalidate the pointer from getenv; afterwards old_data only
  // tells whether the variable was set.
  const std::string saved = old_data ? old_data : "";
  setenv("QUILLBAY_DATA_DIR", data.c_str(), 1);
  // The debug expectations below rest on the default filter.
  unsetenv(kFilterEnvVar);

  init_logging();
  init_logging();  // a second call changes nothing
  EXPECT_EQ(log_dir(), data / "logs" / "runtime");
  info("server::api", "listening");
  write(Level::Debug, "common::config", "loaded", {{"token", "s3cret"}});
  debug("server::api", "not written");
  // The file is read through a separate stream, so buffered lines must be out first.
  flush_log_file();

  const fs::path file =
      log_dir() / DailyFile::file_name(kLogFilePrefix, std::chrono::system_clock::now());
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_NE(text.find("[info] server::api: listening\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[debug] common::config: loaded token=[redacted]\n"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour codes in the file

  if (old_data) {
    setenv("QUILLBAY_DATA_DIR", saved.c_str(), 1);
  } else {
    unsetenv("QUILLBAY_DATA_DIR");
  }
  fs::remove_all(data);
}

}  // namespace
}  // namespace qb::log
