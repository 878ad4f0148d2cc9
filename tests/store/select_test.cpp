// How a statement's parts, added in any order, come out as SELECT text and
// bound values.
#include "daemon/store/core/select.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/store/core/predicate.h"
#include "tests/support/store_fixture.h"

namespace store {
namespace {

using testing_support::ArgsText;

// One statement to render: `build` fills a Selector made for `table`, and `text` and `args` are
// what it must then give. `args` is in the form ArgsText prints, such as [2, 'five'].
struct RenderCase {
  const char* name;
  const char* table;
  std::function<void(Selector&)> build;
  std::string text;
  std::string args;
};

TEST(SelectorTest, PartsRenderInStatementOrderWithTheirValues) {
  const RenderCase cases[] = {
      {"fixed list, conditions, ordering, limit", "device",
       [](Selector& s) {
         s.SelectFixed("`device`.`id`, `device`.`name`");
         // ApplyEq quotes the column and puts the table before it, while Where takes its text as
         // it stands. Both are joined with AND in call order, so the values are [7, 2]. The limit
         // is written into the text and adds no value.
         internal::ApplyEq(s, "id", int64_t{7});
         s.Where("x > ?", {int64_t{2}});
         internal::ApplyOrder(s, "name", "DESC");
         internal::ApplyOrder(s, "id", "ASC");
         s.Limit(2);
       },
       "SELECT `device`.`id`, `device`.`name` FROM `device` WHERE `device`.`id` = ? AND x > ? "
       "ORDER BY `device`.`name` DESC, `device`.`id` ASC LIMIT 2",
       "[7, 2]"},
      {"a column put before a fixed list", "device",
       [](Selector& s) {
         s.SelectFixed("`device`.`a`, `device`.`b`");
         // Each call puts its column at the very front, so the later one leads: `o` and then `p`
         // come out as `p`, `o`.
         s.PrependColumn("`j`.`o`");
         s.PrependColumn("`j`.`p`");
         s.Distinct(true);
       },
       "SELECT DISTINCT `j`.`p`, `j`.`o`, `device`.`a`, `device`.`b` FROM `device`", "[]"},
      {"a list replaces a fixed one; none reads every column", "t",
       [](Selector& s) {
         s.SelectFixed("x");
         s.Select({"a", "b"});
       },
       "SELECT a, b FROM `t`", "[]"},
      {"no list", "t", [](Selector&) {}, "SELECT * FROM `t`", "[]"},
      {"join values come before condition values", "t",
       [](Selector& s) {
         // The values must follow the question marks in the text, not the calls. The calls bring
         // 1, 2, 3 and 4, 'five'; the joins are written first, so their 2 and 'five' move ahead of
         // 1, 3, 4.
         s.Where("w = ?", {int64_t{1}});
         s.Join("JOIN u ON u.id = ?", {int64_t{2}});
         internal::ApplyIn(s, "id", {int64_t{3}, int64_t{4}});
         s.Join("JOIN v ON v.id = ?", {std::string("five")});
         internal::ApplyIsNull(s, "gone");
       },
       "SELECT * FROM `t` JOIN u ON u.id = ? JOIN v ON v.id = ? WHERE w = ? AND `t`.`id` IN "
       "(?, ?) AND `t`.`gone` IS NULL",
       "[2, 'five', 1, 3, 4]"},
      {"an empty list matches nothing", "t",
       [](Selector& s) {
         // The empty list turns into FALSE and stays in the statement. Dropping the condition
         // instead would widen the result to all rows that the other conditions let through.
         internal::ApplyIn(s, "id", {});
         internal::ApplyEq(s, "v", int64_t{1});
       },
       "SELECT * FROM `t` WHERE FALSE AND `t`.`v` = ?", "[1]"},
      {"backquotes in names are doubled", "we`ird",
       [](Selector& s) { internal::ApplyIsNull(s, "c`d"); },
       "SELECT * FROM `we``ird` WHERE `we``ird`.`c``d` IS NULL", "[]"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Selector s(c.table);
    c.build(s);
    // Build on a named selector must leave its parts in place, because the same selector is built
    // again below.
    auto copied = s.Build();
    ASSERT_TRUE(copied.has_value()) << copied.error().Message();
    EXPECT_EQ(copied->text, c.text);
    EXPECT_EQ(ArgsText(copied->args), c.args);
    // Taking the values over gives the same statement.
    auto taken = std::move(s).Build();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->text, c.text);
    EXPECT_EQ(ArgsText(taken->args), c.args);
  }
}

TEST(SelectorTest, ConditionsAloneAndRecordedErrors) {
  Selector s("session");
  internal::ApplyEq(s, "id", int64_t{2});
  s.Where("`session`.`ended_at` > ?", {int64_t{9}});
  internal::ApplyOrder(s, "id", "ASC");
  // Gives just the conditions, without the word WHERE. The ordering added above is left out and is
  // no error, unlike a join.
  auto where = s.BuildWhere();
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->text, "`session`.`id` = ? AND `session`.`ended_at` > ?");
  EXPECT_EQ(ArgsText(where->args), "[2, 9]");

  s.Join("JOIN u ON 1");
  EXPECT_FALSE(s.BuildWhere().has_value()) << "conditions needing a join cannot filter an update";

  // An ordering column is looked up in the table, and a failed lookup is recorded until the
  // statement is built. Both bad names are reported in call order, and the good `id` between them
  // does not clear the first.
  Selector bad("device");
  internal::ApplyOrder(bad, "nope", "ASC");
  internal::ApplyOrder(bad, "id", "ASC");
  internal::ApplyOrder(bad, "neither", "DESC");
  auto built = bad.Build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Message(),
            "store: unknown column \"nope\" for table \"device\"; store: unknown column "
            "\"neither\" for table \"device\"");
  // The recorded errors count here too, although the ordering they come from would not be part of
  // the conditions.
  EXPECT_FALSE(bad.BuildWhere().has_value());
}

}  // namespace
}  // namespace store
