/*
 * Checks the filled API document and the answers of the viewer. The document tests parse the
 * registered document afresh and compare its settings, routes, tags and definitions with fixed
 * lists, so a change to the template's routes or types has to be made here too. The viewer test
 * calls `Serve` directly, without an HTTP server, and goes on to the compressed files only when
 * the build embeds them.
 */
#include "quorvel/docs/docs.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/testenv/component.h"

namespace quorvel::docs {
namespace {

// A missing document is recorded as a failure and parsed as JSON null. EXPECT is used because
// ASSERT returns without a value, which a function returning JSON cannot do.
nlohmann::json Doc() {
  auto doc = ReadDoc("swagger");
  EXPECT_TRUE(doc.has_value());
  return nlohmann::json::parse(doc.value_or("null"));
}

TEST(DocsDocument, SettingsAndShape) {
  const auto d = Doc();
  EXPECT_EQ(d["swagger"], "2.0");
  EXPECT_EQ(d["info"]["version"], "10.0");
  EXPECT_EQ(d["info"]["title"], "Quorvel");
  EXPECT_FALSE(d["info"]["description"].get<std::string>().empty());
  EXPECT_FALSE(d["info"].contains("contact"));
  EXPECT_FALSE(d["info"].contains("license"));
  EXPECT_EQ(d["host"], "");
  EXPECT_EQ(d["basePath"], "/");
  // Two plain strings in braces make a JSON array; the library builds an object only when each
  // element is itself a pair led by a string. The order of the schemes counts.
  EXPECT_EQ(d["schemes"], nlohmann::json({"http", "https"}));
  EXPECT_EQ(d["securityDefinitions"]["basicAuth"]["type"], "basic");
  EXPECT_FALSE(ReadDoc("other").has_value());
}

TEST(DocsDocument, RoutesTagsAndDefinitions) {
  const auto d = Doc();
  // Compared as a whole set further down, so a route added to the template fails the test just as
  // a removed one does.
  const std::set<std::string> want = {
      "/FiscalDrive/List",
      "/FiscalDrive/Info/{FactoryID}",
      "/FiscalDrive/State/Sync/{FactoryID}",
      "/FiscalDrive/FiscalMemory/Info/{FactoryID}",
      "/FiscalDrive/ZReport/UnackowledgedIndexes/{FactoryID}",
      "/FiscalDrive/ZReport/Open/{FactoryID}",
      "/FiscalDrive/ZReport/Close/{FactoryID}",
      "/FiscalDrive/ZReport/Info/{FactoryID}",
      "/FiscalDrive/Receipt/GetTXID/{FactoryID}",
      "/FiscalDrive/Receipt/RegisterTXID/{FactoryID}",
      "/FiscalDrive/Receipt/Info/{FactoryID}",
      "/DataBase/Files/List/{FactoryID}/{Limit}/{Offset}",
      "/DataBase/Files/Status/Reset",
      "/DataBase/Files/Count",
      "/DataBase/Files/Sync/FullReceipts/{FactoryID}",
      "/DataBase/Files/Resend/FullReceipts/{FactoryID}",
      "/DataBase/Files/Sync/ZReports/{FactoryID}",
      "/DataBase/Files/Sync/Receipts/{FactoryID}",
      "/Auth/SignChallenge/{FactoryID}",
      "/POS/Lock/{FactoryID}",
      "/POS/Challenge/{FactoryID}",
      "/POS/Auth/{FactoryID}",
  };
  std::set<std::string> got, tags;
  for (const auto& [path, item] : d["paths"].items()) {
    got.insert(path);
    // A path may hold one entry only, and it must be post; a second method or a shared parameters
    // block beside it would fail here.
    ASSERT_EQ(item.size(), 1u) << path;
    ASSERT_TRUE(item.contains("post")) << path;
    const auto& op = item["post"];
    EXPECT_EQ(op["security"], nlohmann::json::parse(R"([{"basicAuth":[]}])")) << path;
    EXPECT_EQ(op["responses"]["default"]["$ref"], "#/responses/Error") << path;
    EXPECT_TRUE(op["responses"].contains("200")) << path;
    for (const auto& t : op["tags"]) tags.insert(t.get<std::string>());
    // The path and its parameter list must agree both ways: "/POS/Lock/{FactoryID}" has to refer
    // to the shared parameter, and "/DataBase/Files/Count" must not.
    const bool has_id = path.find("{FactoryID}") != std::string::npos;
    bool documents_id = false;
    // An operation without parameters yields an empty array, and a parameter written in place,
    // without a reference, yields "", which matches nothing.
    for (const auto& p : op.value("parameters", nlohmann::json::array())) {
      if (p.value("$ref", "") == "#/parameters/FactoryID") documents_id = true;
    }
    EXPECT_EQ(has_id, documents_id) << path;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(tags, (std::set<std::string>{"Auth", "DataBase", "FiscalDrive", "FiscalMemory", "Receipt", "ZReport", "POS"}));
  const auto& id = d["parameters"]["FactoryID"];
  EXPECT_EQ(id["minLength"], 36);
  EXPECT_EQ(id["maxLength"], 36);
  EXPECT_EQ(id["in"], "path");

  std::set<std::string> defs;
  for (const auto& [name, _] : d["definitions"].items()) defs.insert(name);
  EXPECT_EQ(defs, (std::set<std::string>{"Account", "CallLog", "CommissionInfo", "ErrorMessage", "ExtraInfo",
                                         "FiscalMemoryInfo", "FiscalModule", "Info", "Location", "MemoryInfo",
                                         "Receipt", "ReceiptFileInfo", "ReceiptInfo", "ReceiptItem", "RefundInfo",
                                         "SyncLog", "SyncLogItem", "ZReportInfo"}));
  // Every reference points at something the document defines.
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
    if (j.is_object()) {
      if (j.contains("$ref")) {
        // For "#/definitions/Receipt" the last slash is at index 13, so substr(2, 11) gives the
        // section "definitions" and the rest gives "Receipt". This relies on references being
        // exactly two levels deep.
        const std::string ref = j["$ref"];
        const auto slash = ref.rfind('/');
        const std::string section = ref.substr(2, slash - 2);
        EXPECT_TRUE(d[section].contains(ref.substr(slash + 1))) << ref;
      }
      for (const auto& [_, v] : j.items()) walk(v);
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  walk(d);
  // The receipt body and the POS header are documented where the handlers read them.
  const auto& txid = d["paths"]["/FiscalDrive/Receipt/GetTXID/{FactoryID}"]["post"];
  // The index is part of the check: the body has to be the second parameter listed.
  EXPECT_EQ(txid["parameters"][1]["in"], "body");
  EXPECT_EQ(txid["parameters"][1]["schema"]["$ref"], "#/definitions/Receipt");
  EXPECT_EQ(d["parameters"]["XPOSAuth"]["name"], "X-POS-Auth");
  EXPECT_EQ(d["parameters"]["XPOSAuth"]["in"], "header");
}

TEST(DocsViewer, Serve) {
  auto redirect = Serve("", true);
  EXPECT_EQ(redirect.Status, 301);
  EXPECT_EQ(redirect.Location, "index.html");

  auto doc = Serve("doc.json", false);
  EXPECT_EQ(doc.Status, 200);
  EXPECT_EQ(doc.ContentType, "application/json; charset=utf-8");
  // The body kept by `Serve` must equal a newly filled document, which holds as long as no test
  // changes the settings.
  EXPECT_EQ(doc.Body, ReadDoc().value());

  auto index = Serve("index.html", true);
  EXPECT_EQ(index.Status, 200);
  EXPECT_EQ(index.ContentType, "text/html; charset=utf-8");

  EXPECT_EQ(Serve("swagger.json", true).Status, 404);  // the template is not served
  // Paths are compared with the embedded names as plain text, so ".." has no special meaning and
  // is just an unknown name.
  EXPECT_EQ(Serve("../docs.cpp", true).Status, 404);
  EXPECT_EQ(Serve("nothing.js", true).Status, 404);

  // The checks above hold with or without the viewer files. Without them the fallback page must
  // still lead to the document; the checks below need the embedded files.
  if (!HasViewer()) {
    EXPECT_NE(index.Body.find("doc.json"), std::string::npos);
    ORV_MISSING_COMPONENT() << "viewer files not embedded in this build";
  }
  EXPECT_TRUE(index.Gzip);
  // The compressed form inflates to the plain form.
  auto js_gz = Serve("swagger-ui-bundle.js", true);
  auto js = Serve("swagger-ui-bundle.js", false);
  ASSERT_EQ(js_gz.Status, 200);
  EXPECT_TRUE(js_gz.Gzip);
  EXPECT_FALSE(js.Gzip);
  EXPECT_EQ(js.ContentType, "application/javascript");
  EXPECT_GT(js.Body.size(), js_gz.Body.size());
  EXPECT_NE(js.Body.find("SwaggerUIBundle"), std::string::npos);
  // 0x1f 0x8b opens every gzip stream, which shows that the body was passed on still compressed.
  // The cast matters where char is signed: there 0x8b would read as -117 and not equal 139.
  EXPECT_EQ(static_cast<unsigned char>(js_gz.Body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(js_gz.Body[1]), 0x8b);
  EXPECT_EQ(Serve("swagger-ui.css", false).ContentType, "text/css; charset=utf-8");
  EXPECT_EQ(Serve("favicon-32x32.png", false).ContentType, "image/png");
}

}  // namespace
}  // namespace quorvel::docs
