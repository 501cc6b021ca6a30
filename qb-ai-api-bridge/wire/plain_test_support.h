#pragma once

// The direct read checked against the record layer: for an input, the direct read must give the
// record the record layer gives, or give up where a case says it does.

#include <gtest/gtest.h>

#include <string_view>

#include "core/json/json.h"
#include "core/json/record.h"
#include "qb-ai-api-bridge/wire/plain.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::wire::testing {

enum class Direct { Read, GivesUp };

// The direct read must give the record layer's record, or nothing where it gives up; the cases
// say which of the two each input must take.
template <class T>
void expect_same_as_record_layer(std::string_view input, Direct direct) {
  const json::Json value = j(input);
  const auto plain = wire::plain::read_record<T>(value);
  const auto layer = json::from_json<T>(value);
  EXPECT_EQ(plain.has_value(), direct == Direct::Read) << input;
  if (plain) {
    ASSERT_TRUE(layer) << input;
    EXPECT_EQ(compact(json::to_json(*plain)), compact(json::to_json(*layer))) << input;
  }
}

}  // namespace qb::api_bridge::wire::testing
