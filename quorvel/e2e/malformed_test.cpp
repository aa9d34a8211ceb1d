// Malformed requests against the real `api` command and the real emulator: every one gets its
// documented error answer (status, reason or detail line), and the service goes on serving.
//
// Bad input the status mapping answers with 500, as documented: JSON that is not JSON (only a
// value of the wrong type is 400), a receipt without items, receipts the encoder refuses, hex
// of odd length (factory id, X-POS-Auth, SecretKey), a factory id shorter than 18 bytes and a
// DateTime that is not a date-time.
#include <gtest/gtest.h>

#include "quorvel/e2e/fixture_test.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::e2e {
namespace {

// One request of the table and the answer it must get. The rows fill the members by position, so a
// member added or moved in the middle shifts the values of every row. Method stands last because
// only the GET row gives it; the others end at Detail and take POST.
struct Case {
  std::string Name;
  std::string Path;  // "{fid}" stands for the drive's factory id
  std::string Body;
  // A row may give an empty Type; the loop then sends the form content type in its place.
  std::string Type = "application/x-www-form-urlencoded";
  // Sent only by the POST branch of the loop, as are Body and Type; a header set on a GET row
  // would have no effect.
  httplib::Headers Headers = {};
  int Status = 0;
  std::string Detail;  // the last call-log message, or the reason when there is no call log
  std::string Method = "POST";
};

// Replaces every occurrence and returns the changed copy; a text without `from` comes back as it
// was. Each search starts again at the beginning, so `from` must not be empty and `to` must not
// contain it, or the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  return s;
}

// Runs the table row by row against one service and one drive, so whatever a request changed there
// would still be in place for the rows after it. After each row a plain list request must succeed,
// and at the end a valid receipt must pass.
TEST(E2EMalformed, EveryBadRequestGetsItsDocumentedAnswerAndTheServiceGoesOn) {
  Emulator emu;
  ASSERT_FALSE(emu.Address().empty());
  const std::string fid = emu.FactoryID();
  // Locals are destroyed in reverse order, so the service object goes before the directory and the
  // emulator it was given.
  TempDir dir;
  Service service(dir.Path(), emu.Address(), "");
  ASSERT_TRUE(service.Start());
  Client pos = service.POS();

  // Taken once, five seconds ahead of the clock, because the same text is also what the row with
  // the bad time searches for in `head`.
  const std::string later = TimeText(::orvane::common::lib::testenv::Now() + 5);
  // A valid item: the VAT is contained in the price, 1000 * 12 / 112 = 107.14, written as 107.
  const std::string item = R"({"Name":"a","SPIC":"10999001001000000","Units":1,"Price":1000,"VATPercent":12,"VAT":107,"Amount":1000})";
  // Left open on purpose: it ends with a comma inside the object, so each use must append the
  // Items member and the closing brace.
  const std::string head = R"({"Time":")" + later + R"(","Type":0,"Operation":0,"ReceivedCash":1000,"ReceivedCard":0,)";
  const std::string json = "application/json";
  // Still holds the placeholder; the loop fills it in for the rows, and the last request does so
  // for itself.
  const std::string gettxid = "/FiscalDrive/Receipt/GetTXID/{fid}";
  const std::string bind = "failed to bind body to instance";
  // 200000 bytes, far below the 4 MiB limit, and the brackets balance. It is therefore valid JSON
  // of the wrong type and gets 400, not 413 or the 500 of broken syntax.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');

  // Several rows sit just past a limit, so keep their numbers exact. Discount 600 plus Other 401
  // is 1001 against a price of 1000; the large body is 4194304 + 1 bytes; tag 100 is read as hex,
  // 256, one more than 8 bits hold; the long TXID exceeds 18446744073709551615. A SecretKey of 127
  // digits fails on its length, one of 128 only on its letters. The tag message counts from zero,
  // so 1g in "1,1g" is #1.
  const std::vector<Case> cases = {
      // The JSON receipt.
      {"not JSON", gettxid, "{", json, {}, 500, bind},
      {"JSON with trailing bytes", gettxid, "{}x", json, {}, 500, bind},
      {"form body instead of JSON", gettxid, "a=b", "application/x-www-form-urlencoded", {}, 500, bind},
      {"array instead of object", gettxid, "[1,2]", json, {}, 400, bind},
      {"100000 nested arrays", gettxid, deep, json, {}, 400, bind},
      {"text for a number", gettxid, R"({"ReceivedCash":"x"})", json, {}, 400, bind},
      {"negative price", gettxid, head + R"("Items":[{"Name":"a","Price":-5}]})", json, {}, 400, bind},
      {"object for the item list", gettxid, R"({"Items":{}})", json, {}, 400, bind},
      {"empty body", gettxid, "", json, {}, 400, "failed to validate Receipt"},
      {"time that is no date-time", gettxid, Replace(head, later, "yesterday") + R"("Items":[)" + item + "]}", json, {}, 400,
       "failed to validate Receipt"},
      {"no items", gettxid, head + R"("Items":[]})", json, {}, 500, "receipt items is empty"},
      {"null item", gettxid, head + R"("Items":[null]})", json, {}, 500, "failed to encode receipt"},
      {"discount above the price", gettxid,
       head + R"("Items":[{"Name":"a","SPIC":"10999001001000000","Units":1,"Price":1000,"Discount":600,"Other":401,"VATPercent":12,"VAT":0,"Amount":1000}]})",
       json, {}, 500, "failed to encode receipt"},
      {"purchase refund without refund information", gettxid,
       Replace(head, R"("Operation":0)", R"("Operation":1)") + R"("Items":[)" + item + "]}", json, {}, 500,
       "failed to encode receipt"},
      {"body above the 4 MiB limit", gettxid, std::string((4u << 20) + 1, ' '), json, {}, 413, "Request Entity Too Large"},
      // The drive's factory id.
      {"unknown drive", "/FiscalDrive/Info/ffffffffffffffffffffffffffffffffffff", "", "", {}, 404, "failed to execute command"},
      {"receipt for an unknown drive", "/FiscalDrive/Receipt/GetTXID/ffffffffffffffffffffffffffffffffffff",
       head + R"("Items":[)" + item + "]}", json, {}, 404, "failed to execute command"},
      {"factory id with a letter beyond f", "/FiscalDrive/Info/zz" + fid.substr(2), "", "", {}, 400,
       "invalid FactoryID field value"},
      {"factory id of odd length", "/FiscalDrive/Info/" + fid.substr(1), "", "", {}, 500, "invalid FactoryID field value"},
      {"factory id too short", "/FiscalDrive/Info/0020", "", "", {}, 500, "invalid FactoryID field value"},
      // Form fields and headers.
      {"TXID with letters", "/FiscalDrive/Receipt/RegisterTXID/{fid}", "TXID=abc", "", {}, 400, "invalid TXID field value"},
      {"TXID missing", "/FiscalDrive/Receipt/RegisterTXID/{fid}", "", "", {}, 400, "invalid TXID field value"},
      {"TXID beyond 64 bits", "/FiscalDrive/Receipt/RegisterTXID/{fid}", "TXID=99999999999999999999", "", {}, 400,
       "invalid TXID field value"},
      {"TXID 0", "/FiscalDrive/Receipt/RegisterTXID/{fid}", "TXID=0", "", {}, 404, "failed to get receipt data by txid"},
      {"TXID never issued", "/FiscalDrive/Receipt/RegisterTXID/{fid}", "TXID=987654", "", {}, 404,
       "failed to get receipt data by txid"},
      {"TXID badly escaped", "/FiscalDrive/Receipt/RegisterTXID/{fid}", "TXID=%zz", "", {}, 400, "invalid TXID field value"},
      {"X-POS-Auth of odd length", "/FiscalDrive/Receipt/RegisterTXID/{fid}", "TXID=1", "", {{"X-POS-Auth", "abc"}}, 500,
       "invalid X-POS-Auth header value"},
      {"X-POS-Auth not hex", "/FiscalDrive/Receipt/RegisterTXID/{fid}", "TXID=1", "", {{"X-POS-Auth", "zz"}}, 400,
       "invalid X-POS-Auth header value"},
      {"tag that is not hex", "/FiscalDrive/Info/{fid}", "Tags=1,1g", "", {}, 400, "tag #1 [1g] is not int"},
      {"tag above 8 bits", "/FiscalDrive/Info/{fid}", "Tags=100", "", {}, 400, "tag #0 [100] is not int"},
      {"index with letters", "/FiscalDrive/ZReport/Info/{fid}", "Index=abc", "", {}, 400, "invalid Index field value"},
      {"index above 32767", "/FiscalDrive/ZReport/Info/{fid}", "Index=40000", "", {}, 400, "invalid Index field value"},
      {"DateTime that is no date-time", "/FiscalDrive/ZReport/Open/{fid}", "DateTime=tomorrow", "", {}, 500,
       "invalid DateTime field value"},
      {"DateTime NOW in capitals", "/FiscalDrive/ZReport/Open/{fid}", "DateTime=NOW", "", {}, 500,
       "invalid DateTime field value"},
      {"SecretKey of odd length", "/POS/Lock/{fid}", "SecretKey=" + std::string(127, 'a'), "", {}, 500,
       "invalid SecretKey field value"},
      {"SecretKey not hex", "/POS/Lock/{fid}", "SecretKey=" + std::string(128, 'z'), "", {}, 400,
       "invalid SecretKey field value"},
      {"AuthChallenge not hex", "/Auth/SignChallenge/{fid}", "AuthChallenge=" + std::string(32, 'z'), "", {}, 400,
       "invalid AuthChallenge field value"},
      {"journal page limit with letters", "/DataBase/Files/List/{fid}/abc/0", "Status=0", "", {}, 400,
       "invalid Limit field value"},
      {"count without status", "/DataBase/Files/Count", "", "", {}, 400, "invalid Status field value"},
      {"status reset of TXID with letters", "/DataBase/Files/Status/Reset", "TXID=abc", "", {}, 400,
       "invalid TXID field value"},
      {"sync of x items", "/DataBase/Files/Sync/FullReceipts/{fid}", "ItemsCount=x", "", {}, 400,
       "invalid ItemsCount field value"},
      {"resend of number x", "/DataBase/Files/Resend/FullReceipts/{fid}", "Numbers=x", "", {}, 400,
       "invalid Number value in #1 line"},
      // Routing.
      {"unknown route", "/FiscalDrive/Nope", "", "", {}, 404, "Not Found"},
      {"GET of a POST route", "/FiscalDrive/List", "", "", {}, 405, "Method Not Allowed", "GET"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Replace(c.Path, "{fid}", fid);
    Answer a;
    // Builds the answer by hand from a plain HTTP client; only the status and the body are filled
    // in, which is what the checks below compare.
    if (c.Method == "GET") {
      httplib::Client hc("127.0.0.1", service.Port());
      auto r = hc.Get(path);
      // Without a response there is nothing to dereference, so the test has to stop here.
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      a.Status = r->status;
      a.Body = r->body;
    } else {
      a = pos.Post(path, c.Body, c.Type.empty() ? "application/x-www-form-urlencoded" : c.Type, c.Headers);
    }
    EXPECT_EQ(a.Status, c.Status) << a.Error << a.Body.substr(0, 500);
    const Json j = a.JSON();
    // Reading a member by name throws on a JSON value that is not an object, so this must hold
    // before the two reads below.
    ASSERT_TRUE(j.is_object()) << a.Body.substr(0, 500);
    const Json log = j.value("CallLog", Json::array());
    // A missing, null or empty log all count as empty and lead to Reason. Otherwise the last entry
    // decides: after messages A and B, B is compared.
    const std::string detail = log.empty() ? j.value("Reason", "") : log.back().value("Message", "");
    EXPECT_EQ(detail, c.Detail) << a.Body.substr(0, 500);

    // The service goes on serving, and its handler lock is free.
    auto list = pos.Form("/FiscalDrive/List");
    // Ends the whole test at the first row that leaves the service unable to answer, so the trace
    // names that row, and prints the service's output with it.
    ASSERT_EQ(list.Status, 200) << list.Error << list.Body << service.Proc().Output();
  }

  // A good receipt is still journaled.
  auto good = pos.Post(Replace(gettxid, "{fid}", fid), head + R"("Items":[)" + item + "]}", json);
  // Uses the same head and item as the bad rows, which shows that those rows fail through what
  // they alter and not through the shared parts.
  EXPECT_EQ(good.Status, 200) << good.Body;
  // An answer alone does not show that the process outlived it, so the process itself is checked
  // too.
  EXPECT_TRUE(service.Proc().Running());
}

}  // namespace
}  // namespace quorvel::e2e
