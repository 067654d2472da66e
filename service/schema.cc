/*
 * Walks a JSON value and a tree of rules side by side and stops at the first mismatch, which it
 * words as a Chinese sentence. The entry point builds a Checker for one document. Its visit()
 * tests null and type, then hands the value to the method for that type. Lists, maps and objects
 * come back to visit() for what they hold, each time with a longer path. A failure stores its
 * sentence and returns false, and that false travels up through the callers, so nothing later is
 * checked.
 */
#include "service/schema.h"

#include "desktop/capture/chord_text.h"
#include "service/json_document.h"

namespace velto::service::schema {
namespace {

using json = Json;

// text() cuts off exactly this many characters before testing the chord, and its message spells
// the prefix out again, so both change together.
constexpr std::string_view bindingPrefix = "key:";

// A map and an object get the same word, because JSON has one type for both. A nullable text rule
// reads "文字或 null".
std::string typeName(const Rule& rule) {
  std::string name;
  switch (rule.type) {
    case Rule::Type::boolean:
      name = "true 或 false";
      break;
    case Rule::Type::integer:
      name = "整数";
      break;
    case Rule::Type::text:
      name = "文字";
      break;
    case Rule::Type::list:
      name = "列表";
      break;
    case Rule::Type::map:
    case Rule::Type::object:
      name = "对象";
      break;
  }
  return rule.nullable ? name + "或 null" : name;
}

// Signed and unsigned integers both count as integers. A number written 3.0 is held as floating
// point and fails, even though its value is whole.
bool hasType(const json& value, Rule::Type type) {
  switch (type) {
    case Rule::Type::boolean:
      return value.is_boolean();
    case Rule::Type::integer:
      return value.is_number_integer();
    case Rule::Type::text:
      return value.is_string();
    case Rule::Type::list:
      return value.is_array();
    case Rule::Type::map:
    case Rule::Type::object:
      return value.is_object();
  }
  return false;
}

std::string choiceList(std::span<const std::string_view> choices) {
  std::string list;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // The last choice is joined by 或 and the earlier ones by 、, so a, b and c give "a、b 或 c". A
    // single choice stands alone.
    if (i > 0) list += i + 1 == choices.size() ? " 或 " : "、";
    list += choices[i];
  }
  return list;
}

// The state of one check. It borrows the catalog and the label instead of copying them, so both
// must outlive it.
class Checker {
 public:
  Checker(const Catalog& catalog, std::string_view label) : catalog_(catalog), label_(label) {}

  std::optional<std::string> problem;

  bool visit(const json& value, const Rule& rule, const std::string& path) {
    // An allowed null skips every other limit of the rule. Where null is not allowed, it falls
    // through to the type test and is reported as a wrong type.
    if (value.is_null() && rule.nullable) return true;
    // This has to precede the switch: the methods below read the value as the type its rule names,
    // and get_ref throws on a different one.
    if (!hasType(value, rule.type)) return fail(path, " 应为" + typeName(rule) + "。");
    switch (rule.type) {
      case Rule::Type::boolean:
        return true;
      case Rule::Type::integer:
        return integer(value, rule, path);
      case Rule::Type::text:
        return text(value.get_ref<const std::string&>(), rule, path);
      case Rule::Type::list:
        return list(value, rule, path);
      case Rule::Type::map:
        return map(value, rule, path);
      case Rule::Type::object:
        return object(value, rule, path);
    }
    return false;
  }

 private:
  // Returns false so that callers can write `test || fail(...)`. An empty path means the root,
  // which has no name of its own and is shown by the label.
  bool fail(const std::string& path, const std::string& what) {
    problem = (path.empty() ? std::string(label_) : path) + what;
    return false;
  }

  // The root adds neither name nor dot, so a member of it is "one" and a member of that is
  // "one.a".
  static std::string member(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
  }

  static bool inRange(const json& value, const Rule& rule) {
    // Values above the signed range exist only in unsigned form. Read as int64,
    // 18446744073709551615 would become -1 and could pass a rule with a negative minimum.
    if (value.is_number_unsigned()) {
      auto number = value.get<std::uint64_t>();
      // A minimum of zero or less holds for any unsigned number. It is tested before the cast,
      // which would turn -1 into the largest value and refuse everything.
      return number <= static_cast<std::uint64_t>(rule.max) &&
             (rule.min <= 0 || number >= static_cast<std::uint64_t>(rule.min));
    }
    auto number = value.get<std::int64_t>();
    return number >= rule.min && number <= rule.max;
  }

  bool integer(const json& value, const Rule& rule, const std::string& path) {
    return inRange(value, rule) ||
           fail(path, " 应为 " + std::to_string(rule.min) + " 到 " + std::to_string(rule.max) + " 之间的整数。");
  }

  bool text(std::string_view value, const Rule& rule, const std::string& path) {
    // The size is in bytes, so a Chinese character in UTF-8 counts as three. Testing it first also
    // keeps overlong text from being quoted in the messages below. A rule that leaves `most` at 0
    // accepts only the empty string.
    if (value.size() > rule.most) return fail(path, " 超过 " + std::to_string(rule.most) + " 字节。");
    switch (rule.text) {
      case Text::any:
        return true;
      case Text::nonEmpty:
        return !value.empty() || fail(path, " 不能为空。");
      case Text::chord:
        return capture::isChordText(value) || fail(path, " 不是可录制的快捷键：" + quote(value) + "。");
      case Text::binding:
        return (value.starts_with(bindingPrefix) && capture::isChordText(value.substr(bindingPrefix.size()))) ||
               fail(path, " 不是 “key:” 加可录制的快捷键：" + quote(value) + "。");
      case Text::profile:
        return catalog_.hasProfile(value) || fail(path, " 不是已知的配置：" + quote(value) + "。");
      case Text::control:
        return catalog_.hasControl(value) || fail(path, " 不是已知的按键：" + quote(value) + "。");
      case Text::oneOf:
        for (std::string_view choice : rule.choices)
          if (value == choice) return true;
        return fail(path, " 应为 " + choiceList(rule.choices) + "。");
    }
    return false;
  }

  bool list(const json& value, const Rule& rule, const std::string& path) {
    if (value.size() > rule.most) return fail(path, " 超过 " + std::to_string(rule.most) + " 项。");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!visit(value[i], *rule.item, path + "[" + std::to_string(i) + "]")) return false;
    return true;
  }

  // Runs before the member's value is visited, so a bad key is reported ahead of a bad value under
  // it. Only free names have a byte limit; ids must be in the catalog.
  bool key(std::string_view name, const Rule& rule, const std::string& path) {
    switch (rule.keys) {
      case Keys::profiles:
        return catalog_.hasProfile(name) || fail(path, " 中的 " + quote(name) + " 不是已知的配置。");
      case Keys::controls:
        return catalog_.hasControl(name) || fail(path, " 中的 " + quote(name) + " 不是已知的按键。");
      case Keys::names:
        if (name.empty()) return fail(path, " 中有空的名称。");
        if (name.size() > rule.keyBytes)
          return fail(path, " 中的名称 " + quote(name) + " 超过 " + std::to_string(rule.keyBytes) + " 字节。");
        return true;
    }
    return false;
  }

  bool map(const json& value, const Rule& rule, const std::string& path) {
    if (value.size() > rule.most) return fail(path, " 超过 " + std::to_string(rule.most) + " 项。");
    for (const auto& [name, item] : value.items()) {
      if (!key(name, rule, path)) return false;
      // Free names may hold dots or spaces, so they are quoted in brackets, as in named[“a”].
      // Catalog ids are joined with a dot, as in controls.k1.
      auto at = rule.keys == Keys::names ? (path.empty() ? std::string(label_) : path) + "[" + quote(name) + "]"
                                         : member(path, name);
      if (!visit(item, *rule.item, at)) return false;
    }
    return true;
  }

  // Unknown or invalid members are reported first, then missing ones, then a wrong number of
  // members.
  bool object(const json& value, const Rule& rule, const std::string& path) {
    for (const auto& [name, item] : value.items()) {
      const Field* field = nullptr;
      for (const Field& known : rule.fields)
        if (known.name == name) field = &known;
      if (!field) return fail(path, " 含有不认识的字段 " + quote(name) + "。");
      if (!visit(item, *field->rule, member(path, name))) return false;
    }
    for (const Field& field : rule.fields)
      if (field.required && !value.contains(field.name)) return fail(path, " 缺少 " + quote(field.name) + "。");
    // Every member is known by now and names in an object are unique, so the size alone decides:
    // {} has 0 and {"a":…, "b":…} has 2, and both fail.
    if (rule.exactlyOne && value.size() != 1) {
      std::string names;
      for (const Field& field : rule.fields) names += (names.empty() ? "" : "、") + std::string(field.name);
      return fail(path, " 应只含 " + names + " 中的一项。");
    }
    return true;
  }

  const Catalog& catalog_;
  std::string_view label_;
};

}  // namespace

// The result of visit() can be dropped because `problem` is set exactly when it returns false. The
// walk starts with an empty path, so `where` appears when the root itself is at fault, while a
// member of a root object is named by its own path.
std::optional<std::string> check(const json& value, const Rule& rule, const Catalog& catalog, std::string_view where) {
  Checker checker(catalog, where);
  checker.visit(value, rule, "");
  return checker.problem;
}

}  // namespace velto::service::schema
