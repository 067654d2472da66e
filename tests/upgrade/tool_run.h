#pragma once

#include <string>
#include <vector>

namespace velto::testing {

// What standard input the tool gets.
enum class Input {
  terminal,        // a pseudo-terminal on which `answer` is typed
  closedTerminal,  // a pseudo-terminal on which the user ends input (Ctrl-D)
  file,            // a regular file holding `answer`
};

struct ToolRun {
  std::vector<std::string> argv;         // program path first
  std::vector<std::string> environment;  // NAME=value, replacing the caller's
  Input input = Input::terminal;
  std::string answer;                    // typed, a newline is added
};

struct ToolResult {
  int status = -1;   // exit status, or 128 + signal
  std::string out;   // standard output
  std::string err;   // standard error
  bool readTerminal = false;  // the tool read what was typed on its terminal
};

// Runs the tool to its end and collects what it printed.
ToolResult runTool(const ToolRun& run);

}  // namespace velto::testing
