#pragma once

#include <sys/types.h>

#include <string>

namespace velto::microphone {

// True while `parent` is still this process's parent and `input` (standard
// input) is a pipe or socket that has not hung up or failed.
bool hasSupervisor(pid_t parent, int input = 0);

// The last part of hasSupervisor: `input` has not hung up or failed.
bool inputIsOpen(int input = 0);

// True when the parent's executable lies inside the application bundle that
// contains this helper, and that bundle is Velto's.
bool hasAppParent(pid_t parent);

// The same test on two executable paths: the helper's own and its parent's.
// Symbolic links in either are resolved first.
bool isAppParent(const std::string& helperPath, const std::string& parentPath);

}  // namespace velto::microphone
