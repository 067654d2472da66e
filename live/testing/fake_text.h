#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text_input.h"

namespace velto::live::testing {

// A layout the test writes: character -> stroke.
class FakeKeymap final : public platform::SessionKeymap {
 public:
  std::optional<platform::KeyStroke> strokeFor(char32_t character) override {
    auto found = strokes.find(character);
    if (found == strokes.end()) return std::nullopt;
    return found->second;
  }
  std::map<char32_t, platform::KeyStroke> strokes;
};

// A typer that holds each text until the test finishes it.
class FakeTyper final : public platform::UnicodeTyper {
 public:
  std::string kind() const override { return "xtest"; }
  void type(const std::u32string& text, std::function<void(bool ok)> done) override {
    typed.push_back(text);
    pending = std::move(done);
  }
  void cancel() override {
    ++cancels;
    pending = nullptr;
  }
  // The session is done with the text in hand.
  void finish(bool ok = true) {
    auto done = std::exchange(pending, nullptr);
    if (done) done(ok);
  }
  std::vector<std::u32string> typed;
  std::function<void(bool)> pending;
  int cancels = 0;
};

}  // namespace velto::live::testing
