// The files built into the executable for the API document and its viewer page (generated at
// build time by embed.cmake from quorvel/docs and the fetched viewer files).
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel::docs {

struct EmbeddedFile {
  std::string_view Name;  // path below /swagger/ ("swagger-ui.css"); the template is "swagger.json"
  const char* Data;
  std::size_t Size;
  bool Gzip;  // Data is the gzip stream of the file
};

// The files, then one entry with an empty name.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace quorvel::docs
