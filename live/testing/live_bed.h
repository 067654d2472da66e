#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "live/runtime.h"
#include "live/testing/catalog_places.h"
#include "live/testing/fake_devices.h"
#include "live/testing/fake_outputs.h"
#include "live/testing/fake_text.h"

namespace velto::live::testing {

// A runtime on fakes of everything it is given, with the catalog's controls.
struct LiveBed {
  struct Options {
    bool keymap = true;
    bool typer = true;
    std::function<void()> published;  // the runtime's word of each new state
  };
  explicit LiveBed(Options options) {
    runtime = std::make_unique<Runtime>(
        Platform{.loop = loop,
                 .source = source,
                 .outputs = outputs,
                 .keymap = options.keymap ? &keymap : nullptr,
                 .typer = options.typer ? &typer : nullptr,
                 .upgradeLock = lock,
                 .identity = identity,
                 .statePublished = options.published},
        catalogPlaces());
  }
  LiveBed() : LiveBed(Options{}) {}
  ~LiveBed() {
    identity.close();
    runtime.reset();
  }

  void apply(LiveSettings settings) { runtime->apply(std::make_shared<const LiveSettings>(std::move(settings))); }
  void enable(LiveSettings settings = {}) {
    settings.enabled = true;
    apply(std::move(settings));
  }
  std::shared_ptr<const LiveState> state() const { return runtime->state(); }

  platform::testing::VirtualClock clock;
  WorkerAwareLoop loop{clock};
  FakeSource source;
  FakeOutputs outputs;
  FakeKeymap keymap;
  FakeTyper typer;
  FakeLock lock;
  FakeIdentity identity;
  std::unique_ptr<Runtime> runtime;
};

// Settings with the live link on and these bindings in `profile`.
inline LiveSettings bound(std::map<std::string, std::string> bindings, std::string profile = "office") {
  LiveSettings settings;
  settings.enabled = true;
  settings.profile = std::move(profile);
  settings.bindings = std::move(bindings);
  return settings;
}

// A bed with the link on, a chord, a media key and a chord that sends no
// key bound, and one keyboard (node 1) plugged in; nothing written yet.
struct BoundBed : ::testing::Test {
  LiveBed bed;
  void SetUp() override {
    bed.enable(bound({{"k1", "Ctrl+Shift+K"}, {"knob_right", "MediaPlayPause"}, {"k6", "ContrastUp"}}));
    bed.source.plug(1);
    bed.outputs.take();
  }
};

}  // namespace velto::live::testing
