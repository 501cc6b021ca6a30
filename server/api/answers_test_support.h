#pragma once

// Calling HTTP API handlers directly in tests: a fresh data folder (QUILLBAY_DATA_DIR), a
// runtime to run the handler on, and requests built in one line.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "core/config/settings.h"
#include "core/fs/read.h"
#include "core/json/json.h"
#include "core/json/parse.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "server/web_server/http.h"
#include "server/web_server/state.h"

namespace qb::server::api::testing {

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() : data_{"api-handler"}, data_env_{"QUILLBAY_DATA_DIR", data_.path().string()} {
    config::clear_settings_cache();
  }
  ~HandlerTest() override {
    runtime_.stop();
    config::clear_settings_cache();
  }

  using Handler = boost::asio::awaitable<web_server::Response> (*)(
      const web_server::WebServerState&, web_server::Request&);

  // Runs the handler on a request with a JSON body (none when `body` is empty) and the given
  // path parameters and extra headers.
  web_server::Response call(Handler handler, std::string body = {},
                            std::map<std::string, std::string, std::less<>> params = {},
                            http::Headers headers = {}) {
    web_server::Request request;
    if (!body.empty()) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = std::move(body);
    }
    for (auto& header : headers) request.headers.push_back(std::move(header));
    request.params = std::move(params);
    return runtime_.block_on(handler(state_, request));
  }

  const std::filesystem::path& data() const { return data_.path(); }
  std::filesystem::path settings_file() const { return data_.path() / "settings.json"; }
  // The settings file as a JSON value ("{}" when it is missing).
  json::Json stored_settings() const {
    auto text = fs::read_file(settings_file());
    if (!text) return json::Json::object();
    auto value = json::parse(*text);
    return value ? *value : json::Json::object();
  }

  ::qb::testing::TempDir data_;
  ::qb::testing::ScopedEnv data_env_;
  rt::Runtime runtime_;
  web_server::WebServerState state_;
};

}  // namespace qb::server::api::testing
