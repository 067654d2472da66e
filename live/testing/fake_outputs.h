#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/virtual_keyboard.h"

namespace velto::live::testing {

// One thing written to the virtual keyboard: a key going down or up, or
// the sync that ends a report.
struct Written {
  int code = -1;  // -1: sync
  bool down = false;
  friend bool operator==(const Written&, const Written&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Written& w) {
    return w.code < 0 ? out << "SYN" : out << (w.down ? "+" : "-") << w.code;
  }
};
inline Written down(int code) { return {code, true}; }
inline Written up(int code) { return {code, false}; }
inline const Written syn{};

using Log = std::vector<Written>;

// A virtual keyboard that writes into a log the test reads; it can be told
// to fail as a vanished device does.
class RecordingKeyboard final : public platform::VirtualKeyboard {
 public:
  explicit RecordingKeyboard(std::shared_ptr<Log> log, std::shared_ptr<bool> failing, std::shared_ptr<bool> alive)
      : log_(std::move(log)), failing_(std::move(failing)), alive_(std::move(alive)) {
    *alive_ = true;
  }
  ~RecordingKeyboard() override { *alive_ = false; }

  bool key(std::uint16_t code, bool isDown) override {
    if (*failing_) return false;
    log_->push_back({code, isDown});
    return true;
  }
  bool sync() override {
    if (*failing_) return false;
    log_->push_back(syn);
    return true;
  }
  std::string kind() const override { return "uinput"; }

 private:
  std::shared_ptr<Log> log_;
  std::shared_ptr<bool> failing_, alive_;
};

class FakeOutputs final : public platform::VirtualKeyboardFactory {
 public:
  std::unique_ptr<platform::VirtualKeyboard> create(std::string& error) override {
    ++created;
    if (!refuse.empty()) {
      error = refuse;
      return nullptr;
    }
    return std::make_unique<RecordingKeyboard>(log, failing, alive);
  }

  // What was written since the last take.
  Log take() { return std::exchange(*log, {}); }
  bool exists() const { return *alive; }

  std::string refuse;  // non-empty: create fails with this reason
  int created = 0;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<bool> failing = std::make_shared<bool>(false);
  std::shared_ptr<bool> alive = std::make_shared<bool>(false);
};

}  // namespace velto::live::testing
