#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/json.h"

#include "service/catalog.h"

namespace velto::service::schema {

// What a string must be, beyond its length.
enum class Text {
  any,
  nonEmpty,
  chord,    // a chord text the shortcut recorder can produce
  binding,  // "key:" and a chord text
  profile,  // a profile id of the catalog
  control,  // a control id of the catalog
  oneOf,    // one of Rule::choices
};

// What the keys of a map must be.
enum class Keys { profiles, controls, names };

struct Field;

// One node of a schema. A document matches a rule when its type is the
// rule's (or it is null and the rule is nullable) and, by type:
//   boolean  -
//   integer  min <= value <= max
//   text     at most `most` bytes, and `text`
//   list     at most `most` items, each matching `item`
//   map      at most `most` members, keys as `keys` says (names: non-empty,
//            at most `keyBytes`), each value matching `item`
//   object   only members named in `fields`, each matching its rule; the
//            required ones present; with `exactlyOne`, exactly one member
// Checking never descends deeper than the schema, whatever the document.
struct Rule {
  enum class Type { boolean, integer, text, list, map, object };

  Type type;
  bool nullable = false;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::size_t most = 0;
  Text text = Text::any;
  std::span<const std::string_view> choices = {};
  const Rule* item = nullptr;
  Keys keys = Keys::names;
  std::size_t keyBytes = 0;
  std::span<const Field> fields = {};
  bool exactlyOne = false;
};

struct Field {
  std::string_view name;
  const Rule* rule;
  bool required = false;
};

// The deepest nesting of arrays and objects a document matching `rule` can
// have.
constexpr std::size_t depthOf(const Rule& rule) {
  switch (rule.type) {
    case Rule::Type::list:
    case Rule::Type::map:
      return 1 + depthOf(*rule.item);
    case Rule::Type::object: {
      std::size_t deepest = 0;
      for (const Field& field : rule.fields) deepest = std::max(deepest, depthOf(*field.rule));
      return 1 + deepest;
    }
    default:
      return 0;
  }
}

// The first way `value` fails `rule`, as a sentence for the user naming
// where (a path such as program.events.k1[2].key below `where`); nothing
// when it matches. The catalog decides profile and control ids.
std::optional<std::string> check(const Json& value, const Rule& rule, const Catalog& catalog,
                                 std::string_view where);

}  // namespace velto::service::schema
