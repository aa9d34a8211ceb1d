// Dialling an operator server (package-internal).
#pragma once

#include <chrono>
#include <string_view>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::sender {

// Connects to "host:port" ("[v6]:port") before `timeout` passes. The socket is blocking,
// close-on-exec, with TCP_NODELAY and keep-alive probes every `keep_alive`; the caller closes
// it. Failures are records whose root reason is a `DialError` (sender.h).
::orvane::common::lib::errors::Result<int> DialTCP(std::string_view address, std::chrono::milliseconds timeout,
                                                   std::chrono::seconds keep_alive);

}  // namespace quorvel::sender
