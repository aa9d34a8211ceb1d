// The API document of the REST service and its web viewer under /swagger/.
//
// The document is a Swagger 2.0 JSON document made from the embedded template swagger.json
// when it is read: the settings of a `SwaggerInfo` (version, title, description, host, base
// path, schemes) are filled into the template's "{{.Name}}" places. The service's document is
// registered at program start under the instance name "swagger".
//
// The viewer is the Swagger UI page: index.html with the swagger-ui-dist files fetched by
// scripts/setup.d/swagger-ui.sh and embedded gzip-compressed at build time. A build made
// without those files serves a small page that links the document instead.
//
// Thread safety: registration happens at program start; afterwards everything here is read
// only and may be used from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::docs {

namespace errors = ::orvane::common::lib::errors;

struct SwaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;
  std::string_view SwaggerTemplate;  // empty: the embedded swagger.json

  // The template with the settings filled in.
  std::string ReadDoc() const;
};

// The service's document: version "10.0", title "Quorvel", base path "/", no host, schemes
// "http" and "https"; registered as "swagger".
extern SwaggerInfo SwaggerInfoSwagger;

// Registers a document under a name (program start only).
void Register(std::string_view name, const SwaggerInfo* info);
// The filled document registered under the name; "no swagger document registered as %q" when
// there is none.
errors::Result<std::string> ReadDoc(std::string_view name = "swagger");

// One answer of the viewer.
struct Asset {
  int Status = 404;
  std::string ContentType;
  std::string Body;        // gzip-compressed when Gzip is set
  bool Gzip = false;       // send with "Content-Encoding: gzip"
  std::string Location;    // for a redirect
};

// The answer for GET /swagger/<path> (path without the leading "/swagger/"):
//   ""            301 to "index.html"
//   "index.html"  the viewer page (or, without the viewer files, a page linking doc.json)
//   "doc.json"    the document
//   other names   the embedded viewer files; anything else 404
// Compressed files are sent compressed when `accept_gzip`, else inflated.
Asset Serve(std::string_view path, bool accept_gzip);

// Whether the viewer's files were embedded at build time.
bool HasViewer();

}  // namespace quorvel::docs
