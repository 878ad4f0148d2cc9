#include "common/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using nlohmann::ordered_json;
using tolvane::json::Marshal;

struct Case {
  const char* name;
  ordered_json document;
  const char* text;
};

class MarshalTest : public ::testing::TestWithParam<Case> {};

TEST_P(MarshalTest, WritesTheExactText) {
  auto text = Marshal(GetParam().document);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, MarshalTest,
    ::testing::Values(
        Case{"KeysInInsertionOrder", ordered_json{{"z", 1}, {"a", nullptr}, {"m", true}},
             R"({"z":1,"a":null,"m":true})"},
        Case{"HtmlCharactersEscaped", ordered_json{{"<k>", "a<b>&c"}},
             R"({"\u003ck\u003e":"a\u003cb\u003e\u0026c"})"},
        Case{"ControlAndQuoteCharacters", ordered_json("q\"b\\n\nr\rt\t\x01\x1f"),
             R"("q\"b\\n\nr\rt\t\u0001\u001f")"},
        Case{"LineSeparatorsEscapedOtherUnicodeKept",
             ordered_json("a\u2028b\u2029c\u00e9\U0001F600"),
             "\"a\\u2028b\\u2029c\u00e9\U0001F600\""},
        Case{"InvalidUtf8Replaced", ordered_json(std::string("a\xff\xc3(b")),
             R"("a\ufffd\ufffd(b")"},
        Case{"WholeDoubleWithoutFraction", ordered_json(150.0), "150"},
        Case{"Fraction", ordered_json(0.3), "0.3"},
        Case{"LargeInFixedForm", ordered_json(123456789012345678.0), "123456789012345680"},
        Case{"VeryLargeInExponentForm", ordered_json(1e21), "1e+21"},
        Case{"VerySmallWithShortExponent", ordered_json(-1.5e-7), "-1.5e-7"},
        Case{"SmallestInFixedForm", ordered_json(0.000001), "0.000001"},
        Case{"Integers", ordered_json::array({-5, 0, std::numeric_limits<int64_t>::max()}),
             "[-5,0,9223372036854775807]"},
        Case{"EmptyContainers",
             ordered_json{{"a", ordered_json::array()}, {"o", ordered_json::object()}},
             R"({"a":[],"o":{}})"}),
    [](const auto& info) { return info.param.name; });

TEST(MarshalTest, NumbersThatAreNotFiniteFailTheWholeDocument) {
  const double values[] = {std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (double value : values) {
    auto text = Marshal(ordered_json{{"daily", {{"USD", value}}}});
    ASSERT_FALSE(text) << value;
    EXPECT_NE(text.error().Message().find("unsupported value"), std::string::npos);
  }
}

}  // namespace
