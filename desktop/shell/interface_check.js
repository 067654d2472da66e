// The interface self-test's check script: one function expression whose
// argument is the window-key flag and whose value is one evaluation's
// result. The full check of the settings page replaces this first version,
// which only waits for the page to render.
(windowKey) => {
  void windowKey;
  return false;
}
