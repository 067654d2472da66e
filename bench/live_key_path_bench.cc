// Cost of one key event through the live runtime, from the source's
// handler to the virtual keyboard's writes: a bound control (lookup, chord
// held, state published), a control passing through and a code no control
// sends, against the floor of writing the same key straight out. What the
// kernel adds on either side is measured in the real-kernel bed.
#include <benchmark/benchmark.h>

#include <memory>

#include "keys/linux_key_codes.h"
#include "live/runtime.h"
#include "live/testing/catalog_places.h"
#include "live/testing/fake_devices.h"
#include "live/testing/fake_text.h"
#include "platform/testing/fake_main_loop.h"
#include "platform/virtual_keyboard.h"

namespace {

using namespace velto;
using namespace velto::keys::code;

// Takes the writes and keeps nothing, as a uinput write is a copy.
class NullKeyboard final : public platform::VirtualKeyboard {
 public:
  explicit NullKeyboard(std::uint64_t& written) : written_(written) {}
  bool key(std::uint16_t code, bool down) override {
    benchmark::DoNotOptimize(written_ += code + down);
    return true;
  }
  bool sync() override {
    benchmark::DoNotOptimize(++written_);
    return true;
  }
  std::string kind() const override { return "uinput"; }

 private:
  std::uint64_t& written_;
};

class NullOutputs final : public platform::VirtualKeyboardFactory {
 public:
  std::unique_ptr<platform::VirtualKeyboard> create(std::string&) override {
    return std::make_unique<NullKeyboard>(written);
  }
  std::uint64_t written = 0;
};

struct Bed {
  Bed() {
    auto settings = std::make_shared<live::LiveSettings>();
    settings->enabled = true;
    settings->bindings = {{"k1", "Ctrl+Shift+K"}, {"k3", "MediaPlayPause"}};
    runtime.apply(settings);
    source.plug(1);
  }
  platform::testing::VirtualClock clock;
  platform::testing::FakeMainLoop loop{clock};
  live::testing::FakeSource source;
  NullOutputs outputs;
  live::testing::FakeKeymap keymap;
  live::testing::FakeLock lock;
  live::testing::FakeIdentity identity;
  live::Runtime runtime{live::Platform{.loop = loop,
                                       .source = source,
                                       .outputs = outputs,
                                       .keymap = &keymap,
                                       .typer = nullptr,
                                       .upgradeLock = lock,
                                       .identity = identity,
                                       .statePublished = {}},
                        live::testing::catalogPlaces()};
};

// One press and one release of `code`.
void pressAndRelease(benchmark::State& state, std::uint16_t code) {
  Bed bed;
  for (auto _ : state) {
    bed.source.press(1, code);
    bed.source.release(1, code);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_BoundControl(benchmark::State& state) { pressAndRelease(state, key_q); }
void BM_UnboundControl(benchmark::State& state) { pressAndRelease(state, key_w); }
void BM_UnownedCode(benchmark::State& state) { pressAndRelease(state, key_k); }

// The floor: the same source handler call, the key written straight out.
void BM_PassThroughFloor(benchmark::State& state) {
  std::uint64_t written = 0;
  NullKeyboard out(written);
  live::testing::FakeSource source;
  source.start({.appeared = [](const platform::KeyboardNode&) {},
                .grab = [](std::uint32_t, platform::GrabState, const std::string&) {},
                .key =
                    [&](std::uint32_t, std::uint16_t code, std::int32_t value) {
                      out.key(code, value != 0);
                      out.sync();
                    },
                .gone = [](std::uint32_t) {}});
  for (auto _ : state) {
    source.press(1, key_k);
    source.release(1, key_k);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK(BM_PassThroughFloor);
BENCHMARK(BM_UnownedCode);
BENCHMARK(BM_UnboundControl);
BENCHMARK(BM_BoundControl);

}  // namespace

BENCHMARK_MAIN();
