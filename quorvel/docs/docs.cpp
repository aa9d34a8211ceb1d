/*
 * Answers requests for an API document and its viewer from files compiled into the program. A
 * registry maps instance names to `SwaggerInfo` objects, and reading a document fills the embedded
 * template with that object's settings. `Serve` turns a path into an `Asset`: a redirect, the
 * filled document, a built-in page or an embedded file. Registration must finish before reads
 * begin, as the registry takes no lock.
 */
#include "quorvel/docs/docs.h"

#include <zlib.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "quorvel/docs/embedded.h"

namespace quorvel::docs {
namespace {

const EmbeddedFile* Find(std::string_view name) {
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (kEmbeddedFiles[i].Name == name) return &kEmbeddedFiles[i];
  }
  return nullptr;
}

std::string_view Template() {
  const EmbeddedFile* f = Find("swagger.json");
  return f ? std::string_view(f->Data, f->Size) : std::string_view();
}

// Built on first call, so a `Register` that runs during start-up finds a constructed map.
// `std::less<>` lets a `string_view` be looked up without making a string.
std::map<std::string, const SwaggerInfo*, std::less<>>& Registry() {
  static std::map<std::string, const SwaggerInfo*, std::less<>> r;
  return r;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Stepping past the inserted text keeps a value that itself contains `from` from being replaced
  // again without end.
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// The text of a JSON string without its quotes.
std::string Escape(std::string_view s) {
  // Invalid UTF-8 becomes U+FFFD instead of making dump throw. For the value a"b the dump has six
  // characters, and substr(1, 4) keeps a\"b.
  const std::string j = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return j.substr(1, j.size() - 2);
}

std::string Inflate(std::string_view gz) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // Cut-off input ends the loop with Z_BUF_ERROR, so partial output is dropped, not returned.
  return rc == Z_STREAM_END ? out : std::string();
}

std::string ContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "application/javascript";
  if (ends(".json")) return "application/json; charset=utf-8";
  if (ends(".png")) return "image/png";
  return "text/plain; charset=utf-8";
}

constexpr std::string_view kPlainPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"UTF-8\"><title>Quorvel API</title></head>\n"
    "<body>\n<h1>Quorvel API</h1>\n<p>The API document is <a href=\"doc.json\">doc.json</a>. This build carries no "
    "document viewer (its files are fetched by scripts/setup.sh before building).</p>\n</body>\n</html>\n";

struct Registration {
  Registration() {
    Register(SwaggerInfoSwagger.InfoInstanceName, &SwaggerInfoSwagger);
  }
};

}  // namespace

SwaggerInfo SwaggerInfoSwagger{
    .Version = "10.0",
    .Host = "",
    .BasePath = "/",
    .Schemes = {"http", "https"},
    .Title = "Quorvel",
    .Description = "REST-API bridge between a fiscal drive and the POS application",
    .InfoInstanceName = "swagger",
    .SwaggerTemplate = {},
};

namespace {
// Has to stay below `SwaggerInfoSwagger`: these objects are initialised in the order they are
// defined, and the constructor reads its name.
const Registration registration;
}  // namespace

std::string SwaggerInfo::ReadDoc() const {
  // The embedded template is looked up here, not at registration: the embedded files belong to
  // another translation unit, whose initialisation order is not fixed.
  std::string doc(SwaggerTemplate.empty() ? Template() : SwaggerTemplate);
  ReplaceAll(doc, "{{.Version}}", Escape(Version));
  ReplaceAll(doc, "{{.Host}}", Escape(Host));
  ReplaceAll(doc, "{{.BasePath}}", Escape(BasePath));
  ReplaceAll(doc, "{{.Title}}", Escape(Title));
  ReplaceAll(doc, "{{.Description}}", Escape(Description));
  // Schemes goes in as a whole array, ["http","https"], so its place in the template carries no
  // quotes of its own.
  ReplaceAll(doc, "{{.Schemes}}", nlohmann::json(Schemes).dump());
  return doc;
}

// Keeps only the pointer, so `info` must outlive the reads; a second call with the same name
// replaces the first.
void Register(std::string_view name, const SwaggerInfo* info) { Registry()[std::string(name)] = info; }

errors::Result<std::string> ReadDoc(std::string_view name) {
  auto it = Registry().find(name);
  if (it == Registry().end()) return errors::Errorf("no swagger document registered as %q", name);
  return it->second->ReadDoc();
}

bool HasViewer() { return Find("swagger-ui-bundle.js") != nullptr && Find("index.html") != nullptr; }

Asset Serve(std::string_view path, bool accept_gzip) {
  Asset a;
  if (path.empty()) {
    a.Status = 301;
    a.Location = "index.html";
    return a;
  }
  if (path == "doc.json") {
    // Filled once, at the first request; later changes to the settings do not reach this body.
    static const std::string doc = ReadDoc().value_or(std::string());
    a.Status = 200;
    a.ContentType = ContentType(path);
    a.Body = doc;
    return a;
  }
  // Comes before the table look-up because index.html may be embedded while the script that
  // `HasViewer` also asks for is not.
  if (path == "index.html" && !HasViewer()) {
    a.Status = 200;
    a.ContentType = ContentType(path);
    a.Body = kPlainPage;
    return a;
  }
  // The raw template, with its places unfilled, is answered like an unknown name; Status keeps its
  // default of 404.
  const EmbeddedFile* f = path == "swagger.json" ? nullptr : Find(path);
  if (f == nullptr) {
    a.ContentType = "text/plain; charset=utf-8";
    a.Body = "404 page not found\n";
    return a;
  }
  a.Status = 200;
  a.ContentType = ContentType(path);
  if (f->Gzip && accept_gzip) {
    a.Body.assign(f->Data, f->Size);
    a.Gzip = true;
  } else if (f->Gzip) {
    a.Body = Inflate(std::string_view(f->Data, f->Size));
  } else {
    a.Body.assign(f->Data, f->Size);
  }
  return a;
}

}  // namespace quorvel::docs
