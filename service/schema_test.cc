/*
 * Checks the schema walker against a small schema that has a rule of every type, comparing the
 * whole sentence it returns and not just whether it failed. The rules are built from the leaves
 * up, since each container points at rules declared before it. A second test ties the nesting
 * depth of the real settings rules to the limit on document nesting.
 */
#include "service/schema.h"

#include <gtest/gtest.h>

#include "service/settings_schema.h"
#include "service/testing/page_catalog.h"

namespace velto::service::schema {
namespace {

using json = Json;
using Type = Rule::Type;

constexpr Rule flag{.type = Type::boolean};
// A minimum above zero makes both bounds matter for unsigned values too. Plain literals such as 2
// are stored signed, so only the ULL case below takes the unsigned branch.
constexpr Rule count{.type = Type::integer, .min = 2, .max = 5};
constexpr Rule word{.type = Type::text, .most = 4};
constexpr Rule chordOrNull{.type = Type::text, .nullable = true, .most = 40, .text = Text::chord};
constexpr Rule words{.type = Type::list, .most = 2, .item = &word};
constexpr Rule perControl{.type = Type::map, .most = 3, .item = &flag, .keys = Keys::controls};
constexpr Rule named{.type = Type::map, .most = 3, .item = &count, .keys = Keys::names, .keyBytes = 3};
// Neither field is required, so an empty object gets past the check for missing fields and is left
// to exactlyOne.
constexpr Field oneFields[] = {{"a", &flag}, {"b", &count}};
constexpr Rule one{.type = Type::object, .fields = oneFields, .exactlyOne = true};
// Only count is required, which is why the cases aimed at other fields also carry a valid count:
// without it, a document that should match would fail.
constexpr Field topFields[] = {{"count", &count, true}, {"chord", &chordOrNull}, {"words", &words},
                               {"controls", &perControl}, {"named", &named}, {"one", &one}};
constexpr Rule top{.type = Type::object, .fields = topFields};

static_assert(depthOf(word) == 0);
// One level for the top object and one for its deepest member, such as words; the scalars inside
// add none.
static_assert(depthOf(top) == 2);

TEST(Schema, ChecksTypesKeysLengthsAndRanges) {
  struct Case {
    // Braces holding only pairs that start with a string become an object, others an array. Empty
    // ones would give null, hence the explicit json::array() and json::object().
    json document;
    const char* problem;  // nullptr when it matches
  };
  const Case cases[] = {
      {{{"count", 2}}, nullptr},
      {{{"count", 5}, {"chord", nullptr}, {"words", {"ab", "abcd"}}, {"controls", {{"k1", true}}},
        {"named", {{"abc", 3}}}, {"one", {{"b", 4}}}},
       nullptr},
      {json::array(), "doc 应为对象。"},
      {json::object(), "doc 缺少 “count”。"},
      {{{"count", 1}}, "count 应为 2 到 5 之间的整数。"},
      {{{"count", 6}}, "count 应为 2 到 5 之间的整数。"},
      {{{"count", -9223372036854775807LL}}, "count 应为 2 到 5 之间的整数。"},
      {{{"count", 18446744073709551615ULL}}, "count 应为 2 到 5 之间的整数。"},
      {{{"count", 3.0}}, "count 应为整数。"},
      {{{"count", "3"}}, "count 应为整数。"},
      {{{"count", 3}, {"chord", "Ctrl+"}}, "chord 不是可录制的快捷键：“Ctrl+”。"},
      {{{"count", 3}, {"chord", 1}}, "chord 应为文字或 null。"},
      {{{"count", 3}, {"words", {"abcde"}}}, "words[0] 超过 4 字节。"},
      {{{"count", 3}, {"words", {"a", "b", "c"}}}, "words 超过 2 项。"},
      {{{"count", 3}, {"words", {"a", {{"deep", {{"deeper", 1}}}}}}}, "words[1] 应为文字。"},
      {{{"count", 3}, {"controls", {{"k99", true}}}}, "controls 中的 “k99” 不是已知的按键。"},
      {{{"count", 3}, {"controls", {{"k1", 1}}}}, "controls.k1 应为true 或 false。"},
      {{{"count", 3}, {"named", {{"", 3}}}}, "named 中有空的名称。"},
      {{{"count", 3}, {"named", {{"abcd", 3}}}}, "named 中的名称 “abcd” 超过 3 字节。"},
      {{{"count", 3}, {"named", {{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}}}}, "named 超过 3 项。"},
      {{{"count", 3}, {"named", {{"a", 9}}}}, "named[“a”] 应为 2 到 5 之间的整数。"},
      {{{"count", 3}, {"one", json::object()}}, "one 应只含 a、b 中的一项。"},
      {{{"count", 3}, {"one", {{"a", true}, {"b", 3}}}}, "one 应只含 a、b 中的一项。"},
      {{{"count", 3}, {"other", 1}}, "doc 含有不认识的字段 “other”。"},
  };
  for (const auto& c : cases) {
    auto problem = check(c.document, top, pageCatalog(), "doc");
    // The same placeholder stands for a match on both sides, so one comparison covers both
    // outcomes and a failure prints the actual sentence.
    EXPECT_EQ(problem.value_or("(matches)"), c.problem ? c.problem : "(matches)") << c.document;
  }
}

TEST(Schema, NoSettingsDocumentNestsDeeperThanTheParserAllows) {
  // Equality, not an upper bound: a change that makes the settings rules deeper or shallower has
  // to change the limit with it.
  EXPECT_EQ(depthOf(settingsRule), maxDocumentNesting);
  // The program import wraps a program in one more object.
  EXPECT_LE(1 + depthOf(programRule), maxDocumentNesting);
}

}  // namespace
}  // namespace velto::service::schema
