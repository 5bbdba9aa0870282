// A JSON text the test expects to be valid, as its value (null, with a
// failure, where it is not).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "shared/json.h"

namespace kelto::test {

inline json::Json parsed(const std::string& text) {
  auto v = json::parse_ordered(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Json();
}

}  // namespace kelto::test
