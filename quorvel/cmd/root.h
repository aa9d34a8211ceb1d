// The command tree of the executable.
#pragma once

namespace quorvel::cmd {

// Builds the tree, runs the command named by argv and returns the exit status: 0, or 1 after
// an error was printed in detailed form on standard output.
int Execute(int argc, const char* const* argv);

}  // namespace quorvel::cmd
