#pragma once

#include <string>
#include <vector>

#include "tests/vm/bed.h"

// What the live keyboard must do on a real kernel, one boot for all of it.
// The scenarios run in the table's order and each leaves the bed as the next
// expects it: the runtime holding the keyboard, no key down.
namespace velto::vm {

struct Outcome {
  enum class Kind { pass, fail, skip } kind = Kind::pass;
  std::string detail;  // a measurement on a pass, the reason otherwise
};

struct Scenario {
  const char* name;
  Outcome (*run)(Bed&);
};

const std::vector<Scenario>& scenarios();

}  // namespace velto::vm
