// The input node tests host the umockdev test bed and open its nodes, so they
// run under its preload library: main starts the program again under it.
#include <gtest/gtest.h>

#include "sim/umockdev/testbed.h"

// GLib and umockdev keep process-wide state (type system, worker threads)
// until exit; the tests' own allocations stay under the leak checker.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libumockdev.so\n"
         "leak:libudev.so\nleak:libumockdev-preload.so\nleak:libevdev.so\n";
}

int main(int argc, char** argv) {
  velto::sim::umockdev::runUnderPreload(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
