// `devtool qrcode` (alias qr, hidden, "Generate QR-code"): prints the receipt QR code of the
// given receipt data, drawn from the url template of the [qrcode] section of --config by the
// REST service's generator, as text ("txt") or as base64 of the image file ("png", "bmp").
//
// The receipt values fill the template as the service fills it: --receipt-seq (-r) in
// decimal, --fiscal-sign (-s) with its digits as written (the receipt's 12, leading zeros
// included); both are decimal numbers of at most 64 bits, a leading zero never meaning octal.
//
// An empty --config is the returned error "ConfigFile is undefined"; a file that does not load
// and a generator that refuses its settings end with a fatal line; a failure inside the
// generator is logged by it and prints an empty line (status 0). Positional arguments are
// accepted and ignored.
//
// Thread safety: start-up registration only, from the main thread.
#pragma once

#include <CLI/CLI.hpp>

namespace quorvel::cmd::devtool::qrcode {

// Registers the command below `devtool`.
void Add(CLI::App* devtool);

}  // namespace quorvel::cmd::devtool::qrcode
