#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace velto::platform {

// Environment variables that the toolkit or the web engine read once, while
// they start, and that have no API: set for that moment, then taken back,
// so that nothing the app starts later (the service, whose environment is
// the app's own, or a browser for the help page) inherits them. A variable
// the user has set is left as it is, now and when taken back.
//
// Setting variables is safe only while no other thread may read the
// environment, so these are made before the toolkit starts its threads;
// taking them back only removes entries, which frees nothing.
class StartupEnvironment {
 public:
  explicit StartupEnvironment(std::initializer_list<std::pair<const char*, const char*>> variables);
  ~StartupEnvironment();
  StartupEnvironment(const StartupEnvironment&) = delete;
  StartupEnvironment& operator=(const StartupEnvironment&) = delete;

 private:
  std::vector<std::string> set_;
};

}  // namespace velto::platform
