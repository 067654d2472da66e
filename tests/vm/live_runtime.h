#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/vm/bed_config.h"

// The program under test on the guest: velto-core with its live link on, or
// the bed's own probe. Both are told the bindings of bed_config.h; each says
// in its own way whether it holds the keyboard.
namespace velto::vm {

class LiveRuntime {
 public:
  virtual ~LiveRuntime() = default;
  virtual std::string name() const = 0;
  virtual pid_t pid() const = 0;
  // True when it is the product's runtime: programs (text, delays), the
  // encoders and every key node of the keyboard, not only the matrix's
  // chords on its main key node.
  virtual bool complete() const = 0;
  // What it says about its hold on the keyboard's key node `node`, as one
  // word: "grabbed", "busy" (a second grabber was first), "firmware" (the
  // firmware tool has it), "waiting", "gone" or whatever else it reports.
  virtual std::string grabState(const std::string& node) = 0;
  // The processes' own standard error, for the log of a failure.
  virtual std::string log() const = 0;
  // Still the process that was started (a runtime survives the cable).
  virtual bool alive() = 0;
  // What it tells the page, as JSON text; empty when it tells none.
  virtual std::string pageState() = 0;
  // Turns the live link on or off as the page's switch does; false when
  // it has no switch or the call was refused.
  virtual bool setLive(bool on) = 0;
};

struct RuntimePaths {
  std::string build;      // the build tree (host path, seen read-only)
  std::string work;       // a writable folder of the guest
  std::string lockFile;   // the firmware tools' upgrade.lock
  std::string dataHome;   // XDG_DATA_HOME of the user's session
  std::string display;    // DISPLAY of the guest's X server, empty when it has none
};

std::unique_ptr<LiveRuntime> startProbe(const RuntimePaths& paths, bool floor);
std::unique_ptr<LiveRuntime> startVeltoCore(const RuntimePaths& paths);

}  // namespace velto::vm
