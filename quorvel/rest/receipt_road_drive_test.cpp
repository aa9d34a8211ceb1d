// RegisterTXID against a drive played from a table: answers the emulator never gives.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sqlite3.h>

#include <thread>

#include "quorvel/db/db.h"
#include "quorvel/rest/api.h"
#include "quorvel/rest/fake_drive_test.h"
#include "quorvel/rest/router.h"
#include "quorvel/rest/server.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::rest {
namespace {

using testing::BCD;
using testing::Cat;
using testing::FakeDrive;
using testing::Hex;
using testing::TLV;

// Runs the real HTTP server on a local port, with a journal in a temporary directory and a
// scripted drive behind it. A test calls Prepare to journal a receipt and script the drive, then
// Register to post its TXID, and then inspects the reply and the journal.
struct Registration {
  Registration() {
    char tmpl[] = "/tmp/quorvel-register-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable array instead of a literal.
    dir = ::mkdtemp(tmpl);
    auto d = db::New(dir, "");
    EXPECT_TRUE(d.has_value());
    journal = std::shared_ptr<db::DB>(std::move(*d));
    drive.Standard();
    // These settings live outside the fixture and are not restored; each new fixture overwrites
    // the address with that of its own drive.
    terminal::EmulatorAddress = drive.Address();
    terminal::AcceptUnknownJavacard = true;
    api = std::make_unique<Api>(journal, nullptr, nullptr, nullptr);
    Router router;
    RegisterRoutes(router, *api);
    server = std::make_unique<Server>(std::move(router), ServerOptions{});
    // Port 0 lets the system pick a free port, which Register reads back. Listening before the
    // thread starts means a request cannot arrive too early.
    EXPECT_TRUE(server->Listen("127.0.0.1:0").has_value());
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Registration() {
    // The order matters: Stop lets Serve return, the join must precede the thread's destruction,
    // and the journal is closed before its directory is deleted.
    server->Stop();
    thread.join();
    journal->Close();
    std::filesystem::remove_all(dir);
  }
  // A journal row and the drive's answers to its registration (with or without cipher key).
  std::uint64_t Prepare(bool cipher_key) {
    const Bytes body(16, 0x42);
    const Bytes block(68, 0x17);
    auto txid = journal->NewReceiptRegisterLog(testing::kFactoryID, 20, 0, 0, body, block);
    EXPECT_TRUE(txid.has_value());
    Bytes a3 = Cat({TLV(0x01, testing::kTerminalID), TLV(0x02, BCD(6)), TLV(0x03, Hex("2025 0306 5410 0000")),
                    TLV(0x04, Hex("123456789012"))});
    // Leaving this field out is the sole difference between the two tests, and it leaves the
    // handler with an empty CipherKey.
    if (cipher_key) a3 = Cat({a3, TLV(0x0C, Bytes(32, 0x5C))});
    // The block must be the one journaled above, as the handler sends the row's TotalBlock. The
    // 0x44 before it is its length, 68.
    drive.On(Cat({Hex("00170000 44"), block}), Cat({TLV(0xA3, a3), testing::kOK}));
    // Needed in both cases, because the handler fetches the receipt file before it looks at the
    // cipher key.
    drive.On(Cat({Hex("00060000 08"), BCD(6)}),
             Cat({TLV(0xA5, Cat({TLV(0x01, testing::kTerminalID), TLV(0x02, BCD(6)), TLV(0x03, Bytes(64, 1)),
                                 TLV(0x04, Bytes(144, 2)), TLV(0x05, Hex("00"))})),
                  testing::kOK}));
    return *txid;
  }
  httplib::Result Register(std::uint64_t txid) {
    httplib::Client c("127.0.0.1", server->Port());
    c.set_read_timeout(30);
    return c.Post("/FiscalDrive/Receipt/RegisterTXID/" + testing::kFactoryID,
                  httplib::Params{{"TXID", std::to_string(txid)}});
  }

  std::string dir;
  std::shared_ptr<db::DB> journal;
  FakeDrive drive;
  std::unique_ptr<Api> api;
  // Declared after api so that it is destroyed first: its routes refer to the Api object.
  std::unique_ptr<Server> server;
  std::thread thread;
};

// A registration answer without the drive's cipher key must not lead to a body enciphered
// under a key of zeros: the request fails and no full receipt is stored; the drive's answer is
// recorded in the journal row all the same.
TEST(ReceiptRoadRegister, AnswerWithoutCipherKeyStoresNoFullReceipt) {
  Registration r;
  const std::uint64_t txid = r.Prepare(false);
  auto res = r.Register(txid);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500) << res->body;
  auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body.value("Reason", ""), "drive answered no cipher key");
  // The last CallLog entry holds the handler's own message, while Reason holds the underlying
  // cause.
  EXPECT_EQ(body["CallLog"].back().value("Message", ""), "failed to encrypt encoded receipt");
  auto stored = r.journal->CountAllFullReceipt(0);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->empty());
  // Reads the row through a second SQLite connection to see the stored columns themselves.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((r.dir + "/zorb.db").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT length(fiscal_sign_info), terminal_id, receipt_seq, status "
                                    "FROM receipt_register_log WHERE id = ?", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(txid));
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // A length above zero shows that the drive's raw answer was written despite the failed request.
  EXPECT_GT(sqlite3_column_int(st, 0), 0);
  EXPECT_NE(sqlite3_column_text(st, 1), nullptr);
  EXPECT_EQ(sqlite3_column_int(st, 2), 6);
  EXPECT_EQ(sqlite3_column_int(st, 3), 0);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST(ReceiptRoadRegister, AnswerWithCipherKeyIsStoredAndAnswered) {
  Registration r;
  const std::uint64_t txid = r.Prepare(true);
  auto res = r.Register(txid);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body.value("TerminalID", ""), "ZZ000000000042");
  EXPECT_EQ(body.value("ReceiptSeq", 0), 6);
  EXPECT_EQ(body.value("DateTime", ""), "2025-03-06 10:00:00");
  EXPECT_EQ(body.value("FiscalSign", ""), "123456789012");
  EXPECT_FALSE(body.contains("QRCodeImage64"));
  auto stored = r.journal->GetFullReceipt(testing::kFactoryID, "ZZ000000000042", 6);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->File.has_value());
  // The body keeps its 16 bytes when enciphered, so the size alone proves nothing; the next check
  // shows that the clear bytes were not stored.
  EXPECT_EQ(stored->File->File.size(), 16u);
  EXPECT_NE(stored->File->File, Bytes(16, 0x42));
}

}  // namespace
}  // namespace quorvel::rest
