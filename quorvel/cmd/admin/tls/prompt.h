// Reading a password from standard input.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::cmd::admin::tls {

// Prints `prompt` on standard output and reads one line from standard input (up to a line feed
// or the end of input; the line feed is dropped). When standard input is a terminal its echo
// is off while the line is read (restored also when the process is interrupted), and a line
// break is printed afterwards.
std::string ReadPassword(std::string_view prompt);

}  // namespace quorvel::cmd::admin::tls
