#pragma once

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

}  // namespace velto::live::testing
