// The routes of the service: the 22 POST routes bound to the handlers of `Api`, and the API
// document. Adding a route is one line here (and its handler method in api.h).
#include "quorvel/docs/docs.h"
#include "quorvel/rest/router.h"

namespace quorvel::rest {

void RegisterRoutes(Router& r, Api& api) {
  const Router::Group fd = r.Root().Sub("/FiscalDrive");
  fd.POST("/List", api, &Api::List);
  fd.POST("/Info/:FactoryID", api, &Api::Info);
  fd.POST("/State/Sync/:FactoryID", api, &Api::SyncState);

  const Router::Group fm = fd.Sub("/FiscalMemory");
  fm.POST("/Info/:FactoryID", api, &Api::FiscalMemoryInfo);

  const Router::Group zr = fd.Sub("/ZReport");
  zr.POST("/UnackowledgedIndexes/:FactoryID", api, &Api::GetUnackowledgedZReportsIndexes);
  zr.POST("/Open/:FactoryID", api, &Api::OpenZReport);
  zr.POST("/Close/:FactoryID", api, &Api::CloseZReport);
  zr.POST("/Info/:FactoryID", api, &Api::GetZReportInfo);

  const Router::Group rc = fd.Sub("/Receipt");
  rc.POST("/GetTXID/:FactoryID", api, &Api::GetReceiptTXID);
  rc.POST("/RegisterTXID/:FactoryID", api, &Api::RegisterReceiptTXID);
  rc.POST("/Info/:FactoryID", api, &Api::GetReceiptInfo);

  const Router::Group files = r.Root().Sub("/DataBase").Sub("/Files");
  files.POST("/List/:FactoryID/:Limit/:Offset", api, &Api::ListFiles);
  files.POST("/Status/Reset", api, &Api::StatusReset);
  files.POST("/Count", api, &Api::CountFiles);
  files.POST("/Sync/FullReceipts/:FactoryID", api, &Api::SyncFullReceiptFiles);
  files.POST("/Resend/FullReceipts/:FactoryID", api, &Api::ResendFullReceiptFiles);
  files.POST("/Sync/ZReports/:FactoryID", api, &Api::SyncZReports);
  files.POST("/Sync/Receipts/:FactoryID", api, &Api::SyncReceipts);

  const Router::Group auth = r.Root().Sub("/Auth");
  auth.POST("/SignChallenge/:FactoryID", api, &Api::SignChallenge);

  const Router::Group pos = r.Root().Sub("/POS");
  pos.POST("/Lock/:FactoryID", api, &Api::POSLock);
  pos.POST("/Challenge/:FactoryID", api, &Api::POSChallenge);
  pos.POST("/Auth/:FactoryID", api, &Api::POSAuth);
}

void RegisterDocs(Router& r) {
  r.Root().GET("/swagger/*", [](Context& c) -> Reply {
    // "/swagger" itself (which this pattern also matches): the viewer's relative links need
    // the trailing slash, so the redirect names the page absolutely.
    if (c.Path() == "/swagger") {
      c.Write(301, "text/html; charset=utf-8", "<a href=\"/swagger/index.html\">Moved Permanently</a>.\n",
              {{"Location", "/swagger/index.html"}});
      return {};
    }
    docs::Asset a = docs::Serve(c.Param("*"), c.Header("Accept-Encoding").find("gzip") != std::string::npos);
    if (a.Status == 404) return std::unexpected(Router::NotFound());
    std::vector<std::pair<std::string, std::string>> headers;
    if (a.Gzip) headers.emplace_back("Content-Encoding", "gzip");
    if (!a.Location.empty()) headers.emplace_back("Location", a.Location);
    c.Write(a.Status, a.ContentType, std::move(a.Body), headers);
    return {};
  });
}

}  // namespace quorvel::rest
