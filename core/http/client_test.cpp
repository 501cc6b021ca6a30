/*
 * Checks that proxy_from_settings gives a proxy only when the settings are enabled and name a URL.
 */
#include "core/http/client.h"

#include <gtest/gtest.h>

namespace qb::http {
namespace {

TEST(HttpClientOptions, ProxyFromTheSettingsOnlyWhenEnabledWithAUrl) {
  config::ProxySettings settings;
  EXPECT_EQ(proxy_from_settings(settings), Proxy{});
  settings.http_proxy = "http://proxy:3128";
  EXPECT_EQ(proxy_from_settings(settings), Proxy{});  // not enabled
  settings.enabled = true;
  // An unset no_proxy becomes an empty list.
  EXPECT_EQ(proxy_from_settings(settings), (Proxy{"http://proxy:3128", ""}));
  settings.no_proxy = "localhost,.internal";
  EXPECT_EQ(proxy_from_settings(settings), (Proxy{"http://proxy:3128", "localhost,.internal"}));
  // The no_proxy value left from above must not come through without a URL.
  settings.http_proxy.reset();
  EXPECT_EQ(proxy_from_settings(settings), Proxy{});  // enabled without a URL
}

}  // namespace
}  // namespace qb::http
