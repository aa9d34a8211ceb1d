// The API document the service serves, held against the service's real answers on the
// emulator, and the error lines the service logs for bad inputs.
#include <openssl/sha.h>

#include <map>
#include <regex>
#include <set>

#include "orvane/common/lib/logger/logger.h"
#include "quorvel/e2e/fixture_test.h"
#include "quorvel/sender/fakeoperator/fakeoperator.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::e2e {
namespace {

namespace fakeop = ::quorvel::sender::fakeoperator;

// Starts the service with an emulated drive and a test operator, reads the Swagger document it
// serves, and holds its real answers against that document. The fixture loads the document once
// per test and collects the error statuses named in its text. Requests then go through one helper,
// which fills in the route, posts, records the route as called, and walks the answer through the
// schema checker. The first test runs a working day in the order the drive needs: sync, open,
// receipt, close, then the POS binding. The second sends malformed inputs and looks for their
// error lines in the service's output.
std::string Hex(const std::vector<std::uint8_t>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

std::vector<std::uint8_t> Unhex(const std::string& s) {
  // Takes two digits at a time, so "0a1f" gives the bytes 10 and 31. A single digit left at the
  // end is dropped, and a pair that does not start as a number makes std::stoi throw.
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// The messages of an error answer's call log.
std::vector<std::string> Details(const Answer& a) {
  // A body that is not JSON parses to a discarded value, which is no object, so the result is an
  // empty list and not an exception.
  std::vector<std::string> out;
  const Json j = a.JSON();
  if (j.is_object() && j.contains("CallLog")) {
    for (const auto& l : j["CallLog"]) out.push_back(l.value("Message", ""));
  }
  return out;
}

// Compares whole messages, so the expected text must match exactly; a part of a message is not
// enough.
bool HasDetail(const Answer& a, const std::string& detail) {
  const auto d = Details(a);
  return std::find(d.begin(), d.end(), detail) != d.end();
}

// Checks a JSON value against a Swagger 2.0 schema of the document: types, the documented
// keys only, required keys, items and additional properties.
class SchemaCheck {
 public:
  // Keeps a reference to the document, so the document must outlive the checker.
  explicit SchemaCheck(const Json& doc) : doc_(doc) {}

  // Recursive; `where` grows into a path such as "route.Items[0].Price", which names the failing
  // spot. A failed ASSERT leaves just the current level, and the callers above go on with their
  // remaining values.
  void Check(const Json& v, const Json& schema, const std::string& where) {
    if (schema.contains("$ref")) {
      const std::string ref = schema["$ref"];
      const auto slash = ref.rfind('/');
      // Splits a two-level reference: in "#/definitions/X" the last slash is at 13, so substr(2,
      // 11) is "definitions" and the rest is "X". The target must exist, because a const lookup
      // does not create missing keys.
      const Json& target = doc_[ref.substr(2, slash - 2)][ref.substr(slash + 1)];
      // A reference may lead to a response object, which holds its schema under "schema", or
      // straight to a schema.
      Check(v, target.contains("schema") ? target["schema"] : target, where);
      return;
    }
    // A schema without a type gives "", which matches no branch below, so its value is accepted
    // unchecked.
    const std::string type = schema.value("type", "");
    if (type == "object") {
      ASSERT_TRUE(v.is_object()) << where << ": " << v.dump();
      for (const auto& key : schema.value("required", Json::array())) {
        EXPECT_TRUE(v.contains(key.get<std::string>())) << where << " lacks " << key << ": " << v.dump();
      }
      for (const auto& [key, value] : v.items()) {
        // When properties are listed, a key outside them fails even if additionalProperties is
        // present too. An object schema with neither accepts whatever keys come.
        if (schema.contains("properties")) {
          ASSERT_TRUE(schema["properties"].contains(key)) << where << ": undocumented key " << key << " in " << v.dump();
          Check(value, schema["properties"][key], where + "." + key);
        } else if (schema.contains("additionalProperties")) {
          Check(value, schema["additionalProperties"], where + "." + key);
        }
      }
    } else if (type == "array") {
      ASSERT_TRUE(v.is_array()) << where << ": " << v.dump();
      for (std::size_t i = 0; i < v.size(); ++i) Check(v[i], schema["items"], where + "[" + std::to_string(i) + "]");
    } else if (type == "string") {
      EXPECT_TRUE(v.is_string()) << where << ": " << v.dump();
    } else if (type == "integer") {
      // True for signed and unsigned integers, but not for a number written with a fraction such
      // as 5.0; the "number" branch takes both kinds.
      EXPECT_TRUE(v.is_number_integer()) << where << ": " << v.dump();
    } else if (type == "number") {
      EXPECT_TRUE(v.is_number()) << where << ": " << v.dump();
    } else if (type == "boolean") {
      EXPECT_TRUE(v.is_boolean()) << where << ": " << v.dump();
    }
  }

 private:
  const Json& doc_;
};

// The service on the emulator with the test operator, and the document it serves.
class ApiDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    auto op = fakeop::Operator::New();
    ASSERT_TRUE(op.has_value()) << op.error().Text();
    // Must be set before the server starts, because the server's handler reaches the operator
    // through this member.
    op_ = std::move(*op);
    auto server = fakeop::Server::Start([this](const fakeop::Received& r) { return op_->Handle(r); });
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    emu_.emplace();
    ASSERT_FALSE(emu_->Address().empty());
    fid_ = emu_->FactoryID();
    // The service gets the addresses of the emulator and the operator's server in its arguments
    // and configuration, so both must already be listening.
    service_.emplace(dir_.Path(), emu_->Address(), server_->Address());
    ASSERT_TRUE(service_->Start());
    // The port is chosen inside Start, so it is read after that call. A plain HTTP client is used
    // here because the POS client sends only POST requests.
    httplib::Client c("127.0.0.1", service_->Port());
    c.set_read_timeout(30);
    auto r = c.Get("/swagger/doc.json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    ASSERT_EQ(r->status, 200);
    doc_ = Json::parse(r->body, nullptr, false);
    ASSERT_TRUE(doc_.is_object()) << r->body;
    // The statuses the error answer's description names.
    const std::string errors = doc_["responses"]["Error"]["description"];
    static const std::regex code(R"(\b[45]\d\d\b)");
    for (auto it = std::sregex_iterator(errors.begin(), errors.end(), code); it != std::sregex_iterator(); ++it) {
      // The pattern takes stand-alone three-digit numbers that begin with 4 or 5: "404" counts,
      // "1404" does not.
      error_statuses_.insert(std::stoi(it->str()));
    }
  }

  // The operation of a documented route ("/FiscalDrive/Info/{FactoryID}").
  const Json& Op(const std::string& route) {
    static const Json none;
    // The lookup comes before operator[], which on a non-const document would insert the missing
    // route. The closing comparison of called and documented routes would then count it as
    // documented.
    if (!doc_["paths"].contains(route)) {
      ADD_FAILURE() << "not documented: " << route;
      return none;
    }
    return doc_["paths"][route]["post"];
  }

  // A documented parameter of a route, references resolved.
  Json Param(const std::string& route, const std::string& name) {
    // Each parameter is copied, since a reference entry is replaced below by the shared parameter
    // it points to.
    for (Json p : Op(route).value("parameters", Json::array())) {
      if (p.contains("$ref")) {
        const std::string ref = p["$ref"];
        p = doc_["parameters"][ref.substr(ref.rfind('/') + 1)];
      }
      if (p.value("name", "") == name) return p;
    }
    ADD_FAILURE() << route << " documents no parameter " << name;
    // An empty object lets callers go on with value() and its defaults after the failure has been
    // recorded.
    return Json::object();
  }

  // Posts to a documented route (path parameters filled in) and checks the answer against the
  // document: a 200 answer its success schema, any other the error answer and its statuses.
  Answer Call(const std::string& route, const httplib::Params& form = {}, const httplib::Headers& headers = {},
              const Json* body = nullptr, const std::map<std::string, std::string>& path = {}) {
    // Records the route with its placeholders, not the filled-in URL, so that it can be compared
    // with the document's paths.
    called_.insert(route);
    std::string url = route;
    std::map<std::string, std::string> fill = path;
    // emplace keeps an existing entry, so a FactoryID passed by the caller wins over the
    // emulator's.
    fill.emplace("FactoryID", fid_);
    for (const auto& [name, value] : fill) {
      const auto at = url.find("{" + name + "}");
      // The 2 covers the braces: "{Limit}" is 5 + 2 = 7 characters, replaced by "10". A name the
      // route does not hold is skipped.
      if (at != std::string::npos) url.replace(at, name.size() + 2, value);
    }
    Client pos = service_->POS();
    // With a JSON body, the form and headers arguments are not sent.
    Answer a = body != nullptr ? pos.JSONBody(url, *body) : pos.Form(url, form, headers);
    const Json& responses = Op(route)["responses"];
    SchemaCheck check(doc_);
    const Json answer = a.JSON();
    if (a.Status == 200) {
      // A shared response is passed on as a reference for the checker to resolve; an inline one is
      // passed as its schema.
      check.Check(answer, responses["200"].contains("$ref") ? Json{{"$ref", responses["200"]["$ref"]}} : responses["200"]["schema"],
                  route);
    } else {
      // A connection that was refused or cut has status 0, which cannot be among the collected 4xx
      // and 5xx codes, so it fails here with the transport error in the message.
      EXPECT_TRUE(error_statuses_.count(a.Status)) << route << " answered " << a.Status << " " << a.Body << a.Error;
      check.Check(answer, responses["default"], route + " (error)");
    }
    return a;
  }

  // The tags a "Tags" parameter's description lists.
  std::string DocumentedTags(const std::string& route) {
    // The tag list is the text after the last ": " of the description, so rewording the
    // description can change what the tests send. Without that separator the result is empty.
    const std::string d = Param(route, "Tags").value("description", "");
    const auto colon = d.rfind(": ");
    return colon == std::string::npos ? "" : d.substr(colon + 2);
  }

  // Members are destroyed in reverse order, so this order matters: the service ends first, while
  // the emulator and the operator still run, the server goes before the operator its handler uses,
  // and the scratch directory goes last.
  TempDir dir_;
  std::unique_ptr<fakeop::Operator> op_;
  std::unique_ptr<fakeop::Server> server_;
  std::optional<Emulator> emu_;
  std::optional<Service> service_;
  std::string fid_;
  Json doc_;
  std::set<int> error_statuses_;
  std::set<std::string> called_;
};

TEST_F(ApiDocument, EveryRouteAnswersAsDocumented) {
  const std::string info = "/FiscalDrive/Info/{FactoryID}", memory = "/FiscalDrive/FiscalMemory/Info/{FactoryID}",
                    receipt_info = "/FiscalDrive/Receipt/Info/{FactoryID}", zreport_info = "/FiscalDrive/ZReport/Info/{FactoryID}",
                    open = "/FiscalDrive/ZReport/Open/{FactoryID}", close = "/FiscalDrive/ZReport/Close/{FactoryID}",
                    sync_full = "/DataBase/Files/Sync/FullReceipts/{FactoryID}",
                    sync_receipts = "/DataBase/Files/Sync/Receipts/{FactoryID}",
                    sync_zreports = "/DataBase/Files/Sync/ZReports/{FactoryID}";
  ASSERT_FALSE(error_statuses_.empty());
  EXPECT_EQ(error_statuses_, (std::set<int>{400, 404, 429, 500, 501, 503}));

  EXPECT_EQ(Call("/FiscalDrive/List").Status, 200);
  EXPECT_EQ(Call(info, {{"Tags", DocumentedTags(info)}}).Status, 200);
  EXPECT_EQ(Call(memory, {{"Tags", DocumentedTags(memory)}}).Status, 200);
  // Must come before the Z-report is opened: it unlocks the drive, which takes the operator's
  // time.
  EXPECT_EQ(Call("/FiscalDrive/State/Sync/{FactoryID}").Status, 200);

  // The Z-report's DateTime is required: an empty value is refused, "now" and a time are taken.
  ASSERT_TRUE(Param(open, "DateTime").value("required", false));
  EXPECT_FALSE(Param(open, "DateTime").contains("default"));
  for (const auto& route : {open, close}) {
    const Answer empty = Call(route, {{"DateTime", ""}});
    EXPECT_NE(empty.Status, 200);
    EXPECT_TRUE(HasDetail(empty, "invalid DateTime field value")) << empty.Body;
    // A missing field must be refused with the same message as an empty one.
    const Answer absent = Call(route);
    EXPECT_TRUE(HasDetail(absent, "invalid DateTime field value")) << absent.Body;
  }
  const std::time_t opened = ::orvane::common::lib::testenv::Now() + 1;
  EXPECT_EQ(Call(open, {{"DateTime", TimeText(opened)}}).Status, 200);

  // Keeps the drive's times rising: the report opens at `opened`, the receipt is timed one second
  // later, and the close below two seconds later.
  ReceiptClock clock(opened);
  const Json receipt = Receipt(clock.Next(), 5000);
  const Answer txid = Call("/FiscalDrive/Receipt/GetTXID/{FactoryID}", {}, {}, &receipt);
  ASSERT_EQ(txid.Status, 200) << txid.Body;
  const std::string id = std::to_string(txid.JSON().get<std::uint64_t>());
  const Answer registered = Call("/FiscalDrive/Receipt/RegisterTXID/{FactoryID}", {{"TXID", id}});
  ASSERT_EQ(registered.Status, 200) << registered.Body;
  const Answer shown = Call(receipt_info, {{"Index", "0"}, {"Tags", DocumentedTags(receipt_info)}});
  ASSERT_EQ(shown.Status, 200) << shown.Body;
  // The default of 1 differs from the expected 0, so a missing key fails the check instead of
  // passing as a zero.
  EXPECT_EQ(shown.JSON().value("ReceivedCard", std::uint64_t{1}), 0u) << "tag 08 answers the card payment";
  EXPECT_EQ(shown.JSON().value("ReceivedCash", std::uint64_t{0}), 5000u);

  EXPECT_EQ(Call("/DataBase/Files/List/{FactoryID}/{Limit}/{Offset}", {{"Status", "0"}}, {}, nullptr,
                 {{"Limit", "10"}, {"Offset", "0"}})
                .Status,
            200);
  // The named copy keeps the enum array alive while the loop runs over it.
  const Json status_param = Param("/DataBase/Files/Count", "Status");
  for (int status : status_param["enum"]) {
    EXPECT_EQ(Call("/DataBase/Files/Count", {{"Status", std::to_string(status)}}).Status, 200) << status;
  }
  EXPECT_EQ(Call(sync_full, {{"ItemsCount", "10"}}).Status, 200);
  EXPECT_EQ(Call("/DataBase/Files/Resend/FullReceipts/{FactoryID}", {{"Numbers", "1"}, {"Ack", "false"}}).Status, 200);
  EXPECT_EQ(Call(sync_receipts, {{"ItemsCount", "1"}}).Status, 200);
  EXPECT_EQ(Call("/DataBase/Files/Status/Reset", {{"TXID", id}}).Status, 200);

  EXPECT_EQ(Call(close, {{"DateTime", clock.Next()}}).Status, 200);
  EXPECT_EQ(Call("/FiscalDrive/ZReport/UnackowledgedIndexes/{FactoryID}").Status, 200);
  EXPECT_EQ(Call(zreport_info, {{"Index", "0"}, {"Tags", DocumentedTags(zreport_info)}}).Status, 200);
  EXPECT_EQ(Call(sync_zreports, {{"ItemsCount", "5"}}).Status, 200);
  // "now" is taken as the host's time (the drive may still find it too early: the times above
  // ran ahead of the clock).
  const Answer now = Call(open, {{"DateTime", "now"}});
  EXPECT_FALSE(HasDetail(now, "invalid DateTime field value")) << now.Body;

  // Every documented bound of a form number is taken as that field's value.
  struct Bound {
    std::string route, field;
    httplib::Params rest;
  } bounds[] = {
      {sync_full, "ItemsCount", {}},       {sync_receipts, "ItemsCount", {}},
      {sync_zreports, "ItemsCount", {}},   {receipt_info, "Index", {{"Tags", "01"}}},
      {zreport_info, "Index", {{"Tags", "01"}}},
  };
  for (const auto& b : bounds) {
    const Json p = Param(b.route, b.field);
    for (const char* edge : {"minimum", "maximum", "default"}) {
      // A bound that the document does not give for this field is skipped.
      if (!p.contains(edge)) continue;
      httplib::Params form = b.rest;
      form.emplace(b.field, std::to_string(p[edge].get<int>()));
      const Answer a = Call(b.route, form);
      // Only the field's own refusal counts as a failure. Another error, such as an index with
      // nothing stored under it, may still be answered, provided it fits the documented error
      // form.
      EXPECT_FALSE(HasDetail(a, "invalid " + b.field + " field value")) << b.route << " " << edge << ": " << a.Body;
    }
  }

  const Answer signed_challenge = Call("/Auth/SignChallenge/{FactoryID}", {{"AuthChallenge", std::string(32, 'a')}});
  EXPECT_EQ(signed_challenge.Status, 200) << signed_challenge.Body;

  // The POS binding: the key and its SHA-256, then the drive's challenge answered with
  // SHA-256 over the key and the challenge.
  std::vector<std::uint8_t> key(32);
  // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so the bytes fit without wrapping and all
  // differ.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(key.data(), key.size(), digest.data());
  // Key first, then digest: 32 + 32 bytes make 128 hex digits.
  const Answer locked = Call("/POS/Lock/{FactoryID}", {{"SecretKey", Hex(key) + Hex(digest)}});
  EXPECT_EQ(locked.Status, 200) << locked.Body;
  const Answer challenge = Call("/POS/Challenge/{FactoryID}");
  ASSERT_EQ(challenge.Status, 200) << challenge.Body;
  // The key must come before the challenge, as the hash depends on the order.
  std::vector<std::uint8_t> both = key;
  const auto c = Unhex(challenge.JSON().get<std::string>());
  both.insert(both.end(), c.begin(), c.end());
  // Reuses the buffer of the key's digest, which is no longer needed once the lock request has
  // been sent.
  SHA256(both.data(), both.size(), digest.data());
  const Answer auth = Call("/POS/Auth/{FactoryID}", {}, {{"X-POS-Auth", Hex(digest)}});
  EXPECT_EQ(auth.Status, 200) << auth.Body;
  // As long as a real digest, 64 hex digits, so this tries a wrong answer and not a malformed
  // header.
  const Answer wrong = Call("/POS/Auth/{FactoryID}", {}, {{"X-POS-Auth", std::string(64, '0')}});
  EXPECT_NE(wrong.Status, 200) << wrong.Body;

  // The test called every route the document lists.
  std::set<std::string> documented;
  for (const auto& [route, _] : doc_["paths"].items()) documented.insert(route);
  // Equality works both ways, so a route added to the document needs a call in this test as well.
  EXPECT_EQ(called_, documented);
}

// Every bad input leaves an error line in the service's log (secrets never shown).
TEST_F(ApiDocument, BadInputsAreLoggedAtErrorLevel) {
  struct Case {
    std::string route;
    httplib::Params form;
    httplib::Headers headers;
    // The full message expected in the answer's call log. Positions count from 0, so in "1,1g" the
    // bad tag is #1.
    std::string detail;
  } cases[] = {
      {"/FiscalDrive/Info/{FactoryID}", {{"Tags", "1,1g"}}, {}, "tag #1 [1g] is not int"},
      {"/FiscalDrive/Receipt/Info/{FactoryID}", {{"Index", "x"}}, {}, "invalid Index field value"},
      {"/FiscalDrive/ZReport/Info/{FactoryID}", {{"Index", "70000"}}, {}, "invalid Index field value"},
      {"/FiscalDrive/ZReport/Open/{FactoryID}", {{"DateTime", "2024-13-01 00:00:00"}}, {}, "invalid DateTime field value"},
      {"/FiscalDrive/ZReport/Close/{FactoryID}", {{"DateTime", "yesterday"}}, {}, "invalid DateTime field value"},
      {"/POS/Auth/{FactoryID}", {}, {{"X-POS-Auth", "secretzz"}}, "invalid X-POS-Auth header value"},
      {"/FiscalDrive/ZReport/Open/{FactoryID}", {{"DateTime", "now"}}, {{"X-POS-Auth", "abc"}}, "invalid X-POS-Auth header value"},
      {"/POS/Lock/{FactoryID}", {{"SecretKey", "secretzz"}}, {}, "invalid SecretKey field value"},
      {"/FiscalDrive/Receipt/RegisterTXID/{FactoryID}", {{"TXID", "-1"}}, {}, "invalid TXID field value"},
      {"/DataBase/Files/Status/Reset", {{"TXID", "x"}}, {}, "invalid TXID field value"},
      {"/DataBase/Files/Sync/Receipts/{FactoryID}", {{"ItemsCount", "256"}}, {}, "invalid ItemsCount field value"},
      {"/DataBase/Files/Sync/FullReceipts/{FactoryID}", {{"ItemsCount", "x"}}, {}, "invalid ItemsCount field value"},
  };
  for (const auto& c : cases) {
    // Marks where this case's output begins. Several cases share a message, and without the mark a
    // line from an earlier case could satisfy a later one.
    const std::size_t before = service_->Proc().Output().size();
    const Answer a = Call(c.route, c.form, c.headers);
    EXPECT_NE(a.Status, 200) << c.route;
    EXPECT_TRUE(HasDetail(a, c.detail)) << c.route << ": " << a.Body;
    const std::string reason = a.JSON().value("Reason", "");
    // An empty reason would be found in whatever was logged and make the search below meaningless.
    ASSERT_FALSE(reason.empty()) << a.Body;
    // The reason, as the log line quotes it.
    const std::string quoted = ::orvane::common::lib::logger::QuoteValue(reason);
    // Only the outer quotes are removed, so that the reason is also found inside a longer quoted
    // message; escapes within it stay as logged.
    const std::string msg = quoted.front() == '"' ? quoted.substr(1, quoted.size() - 2) : quoted;
    // The line is written before the answer; its bytes may still be on the way through the pipe.
    std::string logged;
    // Polls for up to 500 * 10 ms = 5 s. Running out is not reported here; the checks after the
    // loop fail and print what was logged.
    for (int i = 0; i < 500; ++i) {
      logged = service_->Proc().Output().substr(before);
      if (logged.find(msg) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(logged.find("level=error"), std::string::npos) << c.route << " " << c.detail << ":\n" << logged;
    EXPECT_NE(logged.find(msg), std::string::npos) << c.route << " " << c.detail << ":\n" << logged;
    // This text is sent as the secret in the X-POS-Auth and SecretKey cases, so finding it would
    // mean the log repeats a secret.
    EXPECT_EQ(logged.find("secretzz"), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace quorvel::e2e
