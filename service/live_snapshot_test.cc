/*
 * Feeds configurations built from the schema's defaults to liveSettingsFrom() and compares the
 * resulting snapshots. A table covers the switch, the pin, the bindings and the program one change
 * at a time, with actions turned into short text so that rows can be written and compared as
 * strings. A second test checks that a snapshot does not follow later edits of its configuration.
 */
#include "service/live_snapshot.h"

#include <gtest/gtest.h>

#include "service/settings_schema.h"

namespace velto::service {
namespace {

using json = Json;

// Replaces whole top-level members without merging into them: a change to "bindings" drops all the
// default bindings.
json withDefaults(const json& changes) {
  auto config = defaultSettings();
  for (const auto& [key, value] : changes.items()) config[key] = value;
  return config;
}

// Actions as short text, for tables: "key:Ctrl+C", "text:你好", "delay:100".
std::vector<std::string> described(const std::vector<live::Action>& actions) {
  std::vector<std::string> out;
  for (const auto& action : actions) {
    switch (action.kind) {
      case live::Action::Kind::key: out.push_back("key:" + action.chord); break;
      case live::Action::Kind::text: out.push_back("text:" + action.text); break;
      case live::Action::Kind::delay: out.push_back("delay:" + std::to_string(action.delayMs)); break;
    }
  }
  return out;
}

// k3 has an empty list on purpose: the expected actions below have no k3, since a control without
// actions gets no entry.
const json program = {{"kind", "keyboard"},
                      {"version", 2},
                      {"name", "我的程序"},
                      {"events",
                       {{"k1", {{{"key", "Ctrl+C"}}}},
                        {"k2", {{{"text", "你好"}}, {{"delay_ms", 100}}, {{"key", "Enter"}}}},
                        {"k3", json::array()}}}};

TEST(LiveSnapshot, TakesTheSwitchThePinnedProfileItsBindingsAndTheEnabledProgram) {
  // Two profiles bind different controls, so a snapshot that mixed them or took the wrong one
  // would show in the comparison.
  const json bindings = {{"office", {{"k5", "key:Ctrl+K"}, {"knob_right", "key:MediaVolumeUp"}}},
                         {"coding", {{"k1", "key:F5"}}}};
  struct Case {
    const char* what;
    json changes;
    bool enabled;
    std::string profile;
    std::map<std::string, std::string> bindings;
    std::string programName;
    std::map<std::string, std::vector<std::string>> program;
  };
  // Written in the form described() gives: k2's three steps must come out in their order, as text,
  // delay and key.
  const std::map<std::string, std::vector<std::string>> programActions = {
      {"k1", {"key:Ctrl+C"}}, {"k2", {"text:你好", "delay:100", "key:Enter"}}};
  // Each row lists the full expected snapshot, so a change that leaks into an unrelated member
  // fails too. The "gaming" row expects no bindings: there is no falling back to another
  // profile's.
  const Case cases[] = {
      {"the defaults", json::object(), false, "office", {}, "", {}},
      {"the link on", {{"keyboard_live", {{"enabled", true}}}}, true, "office", {}, "", {}},
      {"office's bindings", {{"bindings", bindings}}, false, "office",
       {{"k5", "Ctrl+K"}, {"knob_right", "MediaVolumeUp"}}, "", {}},
      {"another pinned profile", {{"bindings", bindings}, {"pinned_profile", "coding"}}, false, "coding",
       {{"k1", "F5"}}, "", {}},
      {"a pinned profile with no bindings", {{"bindings", bindings}, {"pinned_profile", "gaming"}}, false, "gaming",
       {}, "", {}},
      {"an enabled program", {{"keyboard_program", program}, {"keyboard_program_enabled", true}}, false, "office", {},
       "我的程序", programActions},
      {"a program that is not enabled", {{"keyboard_program", program}, {"keyboard_program_enabled", false}}, false,
       "office", {}, "", {}},
      {"an older file without the pin", {{"pinned_profile", nullptr}}, false, "office", {}, "", {}},
  };
  for (const auto& c : cases) {
    auto config = withDefaults(c.changes);
    // withDefaults() can set members but not remove them, so a null pin in the table stands for
    // "absent" and is erased here. The lookup then finds no member and falls back to "office".
    if (c.changes.contains("pinned_profile") && c.changes["pinned_profile"].is_null()) config.erase("pinned_profile");
    auto settings = liveSettingsFrom(config);
    ASSERT_TRUE(settings) << c.what;
    EXPECT_EQ(settings->enabled, c.enabled) << c.what;
    EXPECT_EQ(settings->profile, c.profile) << c.what;
    EXPECT_EQ(settings->bindings, c.bindings) << c.what;
    EXPECT_EQ(settings->programName, c.programName) << c.what;
    // Actions are turned into text first, so the comparison covers their kind, value and order at
    // once.
    std::map<std::string, std::vector<std::string>> actions;
    for (const auto& [control, list] : settings->program) actions[control] = described(list);
    EXPECT_EQ(actions, c.program) << c.what;
  }
}

TEST(LiveSnapshot, EachChangeIsANewSnapshotAndTheOldOneStaysAsItWas) {
  auto config = defaultSettings();
  config["bindings"] = {{"office", {{"k5", "key:Q"}}}};
  auto before = liveSettingsFrom(config);
  // Edits the same JSON object that the first snapshot was read from; had the snapshot kept a
  // reference into it, `before` would now say "W".
  config["bindings"]["office"]["k5"] = "key:W";
  auto after = liveSettingsFrom(config);
  // Compares the pointers, not the contents: each call must return an object of its own, since the
  // runtime's thread may still be reading the earlier one.
  EXPECT_NE(before, after);
  EXPECT_EQ(before->bindings.at("k5"), "Q");
  EXPECT_EQ(after->bindings.at("k5"), "W");
}

}  // namespace
}  // namespace velto::service
