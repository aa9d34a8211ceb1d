// The service killed at random moments while the POS registers receipts: the real `api`
// command against the real emulator, with the test operator for the drive's unlocking. Each
// round the POS registers receipts (GetTXID, then RegisterTXID, retrying the TXID whose answer
// it did not get) and the service is killed with SIGKILL at a random moment; after each
// restart every receipt whose fiscal sign reached the POS must be in the journal, and the
// journal file must pass its integrity check.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <set>
#include <random>

#include "quorvel/e2e/fixture_test.h"
#include "quorvel/sender/fakeoperator/fakeoperator.h"

namespace quorvel::e2e {
namespace {

namespace fakeop = ::quorvel::sender::fakeoperator;

constexpr int kRounds = 10;

// Lower-case hex of text read from SQLite's hex().
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every answered receipt is in the journal: its row has status 1 and holds the drive's answer
// with the fiscal sign the POS got, and its full receipt is stored; the file is sound.
void CheckJournal(const std::string& path, const std::string& fid, const std::vector<Registered>& answered) {
  Journal j(path);
  const auto integrity = j.Query("PRAGMA integrity_check");
  ASSERT_EQ(integrity, (std::vector<std::vector<std::string>>{{"ok"}}));
  for (const auto& r : answered) {
    SCOPED_TRACE("TXID " + std::to_string(r.TXID) + ", receipt " + std::to_string(r.ReceiptSeq));
    const auto log = j.Query("SELECT status, terminal_id, receipt_seq, hex(fiscal_sign_info) FROM receipt_register_log "
                             "WHERE id = ? AND factory_id = ?",
                             {std::to_string(r.TXID), fid});
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0][0], "1");
    EXPECT_EQ(log[0][1], r.TerminalID);
    EXPECT_EQ(log[0][2], std::to_string(r.ReceiptSeq));
    EXPECT_NE(Lower(log[0][3]).find(r.FiscalSign), std::string::npos) << log[0][3] << " " << r.FiscalSign;
    const auto full = j.Query("SELECT id, length(header) > 0, length(file) > 0 FROM full_receipt "
                              "WHERE factory_id = ? AND terminal_id = ? AND receipt_seq = ?",
                              {fid, r.TerminalID, std::to_string(r.ReceiptSeq)});
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0], (std::vector<std::string>{std::to_string(r.TXID), "1", "1"}));
  }
}

TEST(E2EStorm, AnsweredReceiptsSurviveSigkillOfTheService) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  auto op = fakeop::Operator::New();
  ASSERT_TRUE(op.has_value()) << op.error().Text();
  auto server = fakeop::Server::Start([&](const fakeop::Received& r) { return (*op)->Handle(r); });
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  Emulator emu({"-n", "32"});
  ASSERT_FALSE(emu.Address().empty());
  const std::string fid = emu.FactoryID();
  TempDir dir;
  Service service(dir.Path(), emu.Address(), (*server)->Address());

  std::vector<Registered> answered;
  std::optional<ReceiptClock> clock;
  std::optional<std::uint64_t> pending;  // a TXID whose registration the POS did not see answered
  int cut_in_flight = 0;
  std::uint64_t price = 1000;

  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(service.Start());
    CheckJournal(service.DBPath(), fid, answered);
    if (HasFatalFailure() || round == kRounds) break;
    Client pos = service.POS();
    if (!clock) clock.emplace(UnlockAndOpen(pos, fid));
    ASSERT_FALSE(HasFailure());

    // The POS: registers until the service stops answering.
    std::mutex mu;
    std::condition_variable cv;
    int in_round = 0;
    std::string failure;
    std::thread till([&] {
      for (;;) {
        if (!pending) {
          auto t = pos.JSONBody("/FiscalDrive/Receipt/GetTXID/" + fid, Receipt(clock->Next(), price += 10));
          if (t.Status == 0) return;
          if (t.Status != 200) {
            std::lock_guard l(mu);
            failure = "GetTXID answered " + std::to_string(t.Status) + ": " + t.Body;
            cv.notify_all();
            return;
          }
          pending = t.JSON().get<std::uint64_t>();
        }
        auto reg = pos.Form("/FiscalDrive/Receipt/RegisterTXID/" + fid, {{"TXID", std::to_string(*pending)}});
        if (reg.Status == 0) return;
        std::lock_guard l(mu);
        if (reg.Status != 200) {
          failure = "RegisterTXID answered " + std::to_string(reg.Status) + ": " + reg.Body;
          cv.notify_all();
          return;
        }
        const Json j = reg.JSON();
        answered.push_back(Registered{*pending, j.value("ReceiptSeq", std::uint64_t{0}), j.value("TerminalID", ""),
                                      j.value("FiscalSign", "")});
        pending.reset();
        ++in_round;
        cv.notify_all();
      }
    });

    // A random moment: after 1 to 4 answered receipts, 0 to 40 ms into the next.
    const int wanted = std::uniform_int_distribution<int>(1, 4)(rng);
    {
      std::unique_lock l(mu);
      const bool reached = cv.wait_for(l, std::chrono::seconds(120), [&] { return in_round >= wanted || !failure.empty(); });
      EXPECT_TRUE(reached) << "no registrations answered";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    const int status = service.Kill(SIGKILL);
    till.join();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(failure, "") << service.Proc().Output();
    if (pending) ++cut_in_flight;
  }

  // The drive holds at least every answered receipt, and the journal's numbers are the drive's.
  Client pos = service.POS();
  auto count = pos.Form("/FiscalDrive/FiscalMemory/Info/" + fid, {{"Tags", "2,6"}});
  ASSERT_EQ(count.Status, 200) << count.Body;
  EXPECT_GE(count.JSON().value("ReceiptsCount", 0u), answered.size()) << count.Body;
  std::set<std::uint64_t> seqs;
  for (const auto& r : answered) EXPECT_TRUE(seqs.insert(r.ReceiptSeq).second) << "sequence number twice: " << r.ReceiptSeq;
  std::cout << "storm: " << kRounds << " kills, " << answered.size() << " receipts answered, " << cut_in_flight
            << " registrations cut in flight (retried after the restart)\n";
}

}  // namespace
}  // namespace quorvel::e2e
