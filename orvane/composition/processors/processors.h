// The entry points of every processor pipeline built into the program, bound to their
// subjects: what the starter hands to each service's `App` (frame/app.h). A pipeline package
// joins by binding its subjects in `Bound` (and naming itself in DEPS); the frame, the
// hostile-request test and the fuzz target then cover its rows with no further change. It stands
// above the pipeline packages it binds, which include only the frame below them.
//
// Thread safety: built once on first use; read-only afterwards.
#pragma once

#include <memory>

#include "orvane/processor/frame/entries.h"

namespace orvane::composition::processors {

namespace frame = ::orvane::processor::frame;

// The bound entry points. A binding that fails (a programming error in a pipeline package)
// ends the process with the error at fatal level.
std::shared_ptr<const frame::EntryPoints> Bound();

}  // namespace orvane::composition::processors
