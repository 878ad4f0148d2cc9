/*
 * Checks the exact JSON text that Marshal and Writer produce, and that both give the same text for
 * one document. Each case goes through Marshal, then through a Writer fed value by value, then
 * through a Writer given the whole document as an array element. Writer calls can be chained
 * because errors are not reported by the single call; they come out of Finish, which is called
 * last on a writer that is moved from.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

using nlohmann::ordered_json;
using tolvane::json::Marshal;
using tolvane::json::Writer;

// Writes the document through the writer's own calls, one per value, the
// way a route writes its answer.
void Stream(Writer& out, const ordered_json& value) {
  // Containers recurse into their elements. The writer puts in the commas, so nothing here tracks
  // the position.
  if (value.is_object()) {
    out.BeginObject();
    for (const auto& [key, element] : value.items()) {
      out.Key(key);
      Stream(out, element);
    }
    out.EndObject();
  } else if (value.is_array()) {
    out.BeginArray();
    for (const auto& element : value) Stream(out, element);
    out.EndArray();
  } else if (value.is_string()) {
    out.Value(value.get_ref<const std::string&>());
  } else if (value.is_number_float()) {
    out.Value(value.get<double>());
  } else if (value.is_number_unsigned()) {
    // Unsigned must be tested before integer, because is_number_integer is true for unsigned
    // values too. Read as int64_t, 18446744073709551615 would come out as -1.
    out.Value(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    out.Value(value.get<int64_t>());
  } else if (value.is_boolean()) {
    out.Value(value.get<bool>());
  } else {
    out.Null();
  }
}

struct Case {
  const char* name;
  // Ordered, so that members keep the order they were given in; the default nlohmann::json would
  // sort them by key.
  ordered_json document;
  const char* text;
};

// A case is named by its name: the listing of the tests (and so every
// line of ctest, padded to the longest name) would otherwise carry the
// bytes of the whole value.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MarshalTest : public ::testing::TestWithParam<Case> {};

TEST_P(MarshalTest, WritesTheExactText) {
  auto text = Marshal(GetParam().document);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, GetParam().text);
}

TEST_P(MarshalTest, TheWriterWritesTheSameText) {
  Writer streamed;
  Stream(streamed, GetParam().document);
  auto text = std::move(streamed).Finish();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, GetParam().text);

  // A document handed over whole, inside a container, gives the same text.
  Writer embedded;
  // The trailing 1 checks that a comma follows a value that was not built call by call: 150
  // becomes [150,1].
  embedded.BeginArray().Value(GetParam().document).Value(1).EndArray();
  auto wrapped = std::move(embedded).Finish();
  ASSERT_TRUE(wrapped) << wrapped.error().Message();
  EXPECT_EQ(*wrapped, std::string("[") + GetParam().text + ",1]");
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
             R"({"a":[],"o":{}})"},
        Case{"PlainRunsAroundEscapes", ordered_json("plain text <b> then \"more\" plain"),
             R"("plain text \u003cb\u003e then \"more\" plain")"},
        Case{"Unsigned", ordered_json(std::numeric_limits<uint64_t>::max()),
             "18446744073709551615"},
        Case{"NestedContainersAndCommas",
             ordered_json{{"a", ordered_json::array({ordered_json{{"x", 1}, {"y", ordered_json::array()}},
                                                     ordered_json::object(), 2})},
                          {"b", ordered_json{{"c", ordered_json{{"d", "e"}}}}},
                          {"f", false}},
             R"({"a":[{"x":1,"y":[]},{},2],"b":{"c":{"d":"e"}},"f":false})"}),
    [](const auto& info) { return info.param.name; });

TEST(MarshalTest, NumbersThatAreNotFiniteFailTheWholeDocument) {
  const double values[] = {std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (double value : values) {
    // The value sits one object deep, so the error has to come out through the nesting.
    auto text = Marshal(ordered_json{{"daily", {{"USD", value}}}});
    ASSERT_FALSE(text) << value;
    EXPECT_NE(text.error().Message().find("unsupported value"), std::string::npos);

    Writer out;
    // Calls after the bad value are still allowed; Finish then gives the error in place of any
    // text.
    out.BeginObject().Member("ok", 1).Member("daily", value).Member("after", "x").EndObject();
    auto written = std::move(out).Finish();
    ASSERT_FALSE(written) << value;
    EXPECT_NE(written.error().Message().find("unsupported value"), std::string::npos);
  }
}

// An empty optional writes null and does not leave its member out. One that holds false writes
// false, so the writer must ask whether there is a value and not whether the value is true.
TEST(WriterTest, OptionalsAndMembers) {
  Writer out;
  out.BeginObject()
      .Member("absent", std::optional<int64_t>())
      .Member("present", std::optional<int64_t>(7))
      .Member("flag", std::optional<bool>(false))
      .Member("name", std::optional<std::string>("a&b"))
      .Member("none", nullptr)
      .Key("list")
      .BeginArray()
      .Value(std::optional<double>(0.5))
      .Value(std::optional<double>())
      .EndArray()
      .EndObject();
  auto text = std::move(out).Finish();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"absent":null,"present":7,"flag":false,"name":"a\u0026b","none":null,)"
            R"("list":[0.5,null]})");
}

}  // namespace
