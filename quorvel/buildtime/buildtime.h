// Texts fixed when the executable is built.
#pragma once

#include <string_view>

namespace quorvel::buildtime {

extern const std::string_view AppVersion;  // the release, "10.2.5"
extern const std::string_view GitCommit;   // the commit the executable was built from

}  // namespace quorvel::buildtime
