/*
 * Sets each listed variable that is absent and records its name, so that the destructor unsets
 * those and leaves existing ones untouched.
 */
#include "platform/linux/gtk_startup_environment.h"

#include <cstdlib>

namespace velto::platform {

StartupEnvironment::StartupEnvironment(std::initializer_list<std::pair<const char*, const char*>> variables) {
  for (const auto& [name, value] : variables) {
    if (std::getenv(name)) continue;
    if (setenv(name, value, 0) == 0) set_.push_back(name);
  }
}

StartupEnvironment::~StartupEnvironment() {
  for (const auto& name : set_) unsetenv(name.c_str());
}

}  // namespace velto::platform
