#include <gtest/gtest.h>

#include <map>

#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::testing {
namespace {

namespace tlv = ::orvane::common::lib::tlv;
namespace gost = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
using namespace std::chrono_literals;

constexpr std::uint16_t OK = 0x9000;

// The TLV children of a one-container answer, by tag (repeated tags: the last).
std::map<std::uint8_t, Bytes> Children(const Bytes& answer, std::uint8_t container) {
  std::map<std::uint8_t, Bytes> out;
  const Bytes data = DataOf(answer);  // the tree refers to these bytes
  auto tvs = tlv::Decode(data);
  EXPECT_TRUE(tvs.has_value());
  if (!tvs || tvs->size() != 1) return out;
  EXPECT_EQ((*tvs)[0].Tag, container);
  for (const auto& tv : (*tvs)[0].TVs) out[tv.Tag] = Bytes(tv.Value.begin(), tv.Value.end());
  return out;
}

// ---- dispatch and guards ----

TEST(Applet0400Dispatch, CommandTableRefusals) {
  EmulatedDrive d;
  struct Case {
    Bytes command;
    Bytes answer;
  } cases[] = {
      {Cmd(0x00, 0x00, 0x00, {}, false), {0x04, 0x01, 0x90, 0x00}},
      {Cmd(0x00, 0x00, 0x00, {1, 2, 3}), {0x04, 0x01, 0x90, 0x00}},  // data are not looked at
      {Cmd(0x17, 0x01, 0x00, Bytes(68, 0)), {0x6A, 0x86}},          // P1 before the lock
      {Cmd(0x03, 0x02, 0x00, Bytes(8, 0)), {0x6A, 0x86}},
      {Cmd(0x00, 0x04, 0x00), {0x6A, 0x86}},
      {Cmd(0x0A, 0x04, 0x00), {0x6A, 0x86}},
      {Cmd(0x0C, 0x03, 0x00), {0x6A, 0x86}},
      {Cmd(0x13, 0x01, 0x00), {0x6A, 0x86}},
      {Cmd(0x18, 0x00, 0x00), {0x69, 0x85}},
      {Cmd(0x18, 0x42, 0x00), {0x69, 0x85}},
      {Cmd(0x04, 0x00, 0x00), {0x6D, 0x00}},
      {Cmd(0x07, 0x00, 0x00), {0x6D, 0x00}},
      {Cmd(0x12, 0x00, 0x00), {0x6D, 0x00}},
      {Cmd(0x19, 0x00, 0x00), {0x6D, 0x00}},
      {Cmd(0xEF, 0x00, 0x00), {0x6D, 0x00}},
      {Cmd(0xF2, 0x00, 0x00), {0x6D, 0x00}},
      {Cmd(0x03, 0x00, 0x00, Packed(d.Tick())), {0x90, 0x90}},  // locked
      {Cmd(0x17, 0x00, 0x00, Block{.time = d.Tick()}.Bytes_()), {0x90, 0x90}},
  };
  for (const Case& c : cases) EXPECT_EQ(d.Tx(c.command), c.answer) << ::orvane::common::lib::format::Sprintf("%x", c.command);
}

// The lock test comes before the POS test; one POS authentication admits exactly one
// successful guarded command, and a refused one keeps it.
TEST(Applet0400Dispatch, LockBeforePosAndOneShotAuthentication) {
  EmulatedDrive d;
  ASSERT_EQ(d.SW(Cmd(0x0C, 0x00, 0x00, Cat({EmulatedDrive::PosKey(), Sha256(EmulatedDrive::PosKey())}))), OK);
  EXPECT_EQ(d.Open(), 0x9090);  // locked, POS not authenticated: the lock answers
  ASSERT_EQ(d.Unlock(), OK);
  EXPECT_EQ(d.Open(), 0x9093);

  ASSERT_EQ(d.PosAuth(), OK);
  EXPECT_TRUE(d.app->posAuthState[0]);
  ASSERT_EQ(d.Open(), OK);
  EXPECT_FALSE(d.app->posAuthState[0]);
  EXPECT_EQ(SWOf(d.Sale()), 0x9093);

  ASSERT_EQ(d.PosAuth(), OK);
  Block bad{.time = d.Tick()};
  Bytes block = bad.Bytes_();
  block[40] = 0xA0;  // RECEIVED_CARD: not a digit
  EXPECT_EQ(d.SW(Cmd(0x17, 0, 0, block)), 0x9012);
  EXPECT_TRUE(d.app->posAuthState[0]);
  EXPECT_EQ(SWOf(d.Sale()), OK);
  EXPECT_EQ(SWOf(d.Sale()), 0x9093);

  // A wrong answer clears the authentication.
  ASSERT_EQ(d.PosAuth(), OK);
  EXPECT_EQ(d.SW(Cmd(0x0C, 0x02, 0x00, Bytes(32, 0))), OK);  // already authenticated: nothing to do
  d.app->posAuthState[0] = false;
  EXPECT_EQ(d.SW(Cmd(0x0C, 0x02, 0x00, Bytes(32, 0))), 0x9093);
  EXPECT_EQ(SWOf(d.Sale()), 0x9093);
  // Deselection ends an authentication; the POS lock stays.
  ASSERT_EQ(d.PosAuth(), OK);
  (void)d.Tx({0x00, 0xA4, 0x04, 0x00, 0x00});
  d.Select();
  EXPECT_FALSE(d.app->posAuthState[0]);
  EXPECT_TRUE(d.FM().PosLockSet);
}

TEST(Applet0400Dispatch, PosLockChallengeAndAuthentication) {
  EmulatedDrive d;
  const Bytes key = EmulatedDrive::PosKey();
  // Without a POS lock the authentication does nothing, whatever it is given.
  EXPECT_EQ(d.SW(Cmd(0x0C, 0x02, 0x00, {1})), OK);
  EXPECT_EQ(d.SW(Cmd(0x0C, 0x02, 0x00, {}, false)), OK);
  EXPECT_EQ(d.SW(Cmd(0x0C, 0x00, 0x00, Bytes(63, 0))), 0x6700);
  EXPECT_EQ(d.SW(Cmd(0x0C, 0x00, 0x00, Cat({key, Bytes(32, 0)}))), 0x6A80);
  EXPECT_FALSE(d.FM().PosLockSet);
  EXPECT_EQ(d.SW(Cmd(0x0C, 0x00, 0x00, Cat({key, Sha256(key)}))), OK);
  EXPECT_EQ(d.SW(Cmd(0x0C, 0x00, 0x00, Cat({key, Sha256(key)}))), 0x9092);
  EXPECT_FALSE(d.app->posAuthState[0]);
  EXPECT_EQ(d.SW(Cmd(0x0C, 0x02, 0x00, Bytes(31, 0))), 0x6700);

  // The challenge: Hash of terminal id, sync challenge, RECEIPT_SEQ, LAST_OPERATION_TIME.
  const Bytes c1 = DataOf(d.Tx(Cmd(0x0C, 0x01, 0x00, {}, false)));
  const Bytes c2 = DataOf(d.Tx(Cmd(0x0C, 0x01, 0x00, {}, false)));
  EXPECT_EQ(c1, c2);
  const Bytes material = Cat({d.FM().TerminalID, d.FM().SyncChallenge, Bytes(8, 0),
                              {0x20, 0x25, 0x03, 0x05, 0x54, 0x09, 0x00, 0x52}});
  EXPECT_EQ(c1, Sha256(material));
  ASSERT_EQ(d.Unlock(), OK);  // a new sync challenge and time: a new POS challenge
  const Bytes c3 = DataOf(d.Tx(Cmd(0x0C, 0x01, 0x00, {}, false)));
  EXPECT_NE(c3, c1);
  ASSERT_EQ(d.PosAuth(), OK);
  ASSERT_EQ(d.Open(), OK);
  ASSERT_EQ(d.PosAuth(), OK);
  ASSERT_EQ(SWOf(d.Sale()), OK);
  EXPECT_NE(DataOf(d.Tx(Cmd(0x0C, 0x01, 0x00, {}, false))), c3);  // RECEIPT_SEQ moved

  // A POS-unlock setting drops the binding.
  ASSERT_EQ(d.SW(Cmd(0x11, 0, 0, d.SyncFrame(false, false, false, false, true, false, false))), OK);
  EXPECT_FALSE(d.FM().PosLockSet);
  EXPECT_EQ(SWOf(d.Sale()), OK);
}

// ---- information commands ----

TEST(Applet0400Info, GetInfoDefaultsTagsAndCPLC) {
  EmulatedDrive d;
  const auto nvm = mem::NVM().AvailableMemory();
  // Lc 0 answers as the default list.
  const Bytes byDefault = d.Tx(Cmd(0x00, 0x01, 0x00));
  EXPECT_EQ(mem::NVM().AvailableMemory(), nvm - 42);  // the CPLC copy, taken once
  EXPECT_EQ(d.Tx(Cmd(0x00, 0x01, 0x00, {0x01, 0x0A, 0x03, 0x04, 0x05, 0x08, 0x09, 0x80, 0x06})), byDefault);
  EXPECT_EQ(mem::NVM().AvailableMemory(), nvm - 42);
  auto info = Children(byDefault, 0xA0);
  EXPECT_EQ(info[0x01], (Bytes{0x04, 0x01}));
  EXPECT_EQ(info[0x0A], (Bytes{0x00}));
  EXPECT_EQ(info[0x03], (Bytes{0x5A, 0x5A, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(info[0x04], d.FM().SyncChallenge);
  EXPECT_EQ(info[0x05], (Bytes{0x00}));  // locked
  EXPECT_EQ(info[0x06], (Bytes{0x03, 0x00}));
  EXPECT_EQ(info.count(0x07), 0u);
  EXPECT_EQ(info[0x08], (Bytes{0xFF}));
  EXPECT_EQ(info[0x09], (Bytes{0xFF}));
  EXPECT_EQ(info[0x80].size(), 12u);

  // The exact answer to 01 03 05 07 08 09 right after start.
  EXPECT_EQ(d.Tx(Cmd(0x00, 0x01, 0x00, {0x01, 0x03, 0x05, 0x07, 0x08, 0x09})),
            (Bytes{0xA0, 0x1A, 0x01, 0x02, 0x04, 0x01, 0x03, 0x08, 0x5A, 0x5A, 0, 0, 0, 0, 0, 0, 0x05, 0x01, 0x00,
                   0x07, 0x01, 0x01, 0x08, 0x01, 0xFF, 0x09, 0x01, 0xFF, 0x90, 0x00}));
  // Tag 02: the card's CPLC data; an unknown tag is left out, a repeated one repeated.
  auto cplc = Children(d.Tx(Cmd(0x00, 0x01, 0x00, {0x02, 0x0B, 0x7F})), 0xA0);
  const auto data = device::CPLCData();
  EXPECT_EQ(cplc[0x02], Bytes(data.begin(), data.end()));
  EXPECT_EQ(cplc.size(), 1u);
  EXPECT_EQ(d.Tx(Cmd(0x00, 0x01, 0x00, {0x03, 0x03})),
            (Bytes{0xA0, 0x14, 0x03, 0x08, 0x5A, 0x5A, 0, 0, 0, 0, 0, 0, 0x03, 0x08, 0x5A, 0x5A, 0, 0, 0, 0, 0, 0, 0x90,
                   0x00}));
}

TEST(Applet0400Info, CPLCCopiedOnFirstGetInfoWithTagsKept) {
  EmulatedDrive d;
  // The first GET INFO ever carries a tag list: it survives the CPLC copy into the buffer.
  auto info = Children(d.Tx(Cmd(0x00, 0x01, 0x00, {0x05, 0x02})), 0xA0);
  EXPECT_EQ(info[0x05], (Bytes{0x00}));
  EXPECT_EQ(info[0x02].size(), 42u);
  EXPECT_EQ(d.app->cplc, info[0x02]);
}

TEST(Applet0400Info, FreshFiscalMemoryAndZReports) {
  EmulatedDrive d;
  auto fm = d.drive->GetFiscalMemoryInfo(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x80, 0x81, 0x82});
  ASSERT_TRUE(fm.has_value()) << fm.error().Text();
  EXPECT_EQ(fm->ReceiptSeq, 0u);
  EXPECT_EQ(Packed(*fm->LastOperationTime), (Bytes{0x20, 0x25, 0x03, 0x05, 0x54, 0x09, 0x00, 0x52}));
  EXPECT_FALSE(fm->FirstUnacknowledgedReceiptTime.has_value());
  EXPECT_EQ(fm->ZReportsCount, 1);
  EXPECT_EQ(fm->ReceiptsCount, 0);
  EXPECT_EQ(fm->ZReportsCapacity, 32);
  EXPECT_EQ(fm->ReceiptsCapacity, 256);
  EXPECT_EQ(fm->FReportCurrentIndex, 0);
  EXPECT_EQ(fm->ReceiptCurrentIndex, -1);
  EXPECT_EQ(fm->ZReportsAllocated, 1);
  EXPECT_EQ(fm->ReceiptsAllocated, 0);
  EXPECT_EQ(fm->CashAccomulator->Sale, 0u);
  // Lc 0 is the default list.
  EXPECT_EQ(d.Tx(Cmd(0x00, 0x02, 0x00)), d.Tx(Cmd(0x00, 0x02, 0x00, {1, 2, 3, 4, 0x80, 0x81, 0x82, 5, 6})));

  EXPECT_EQ(d.Tx(Cmd(0x00, 0x03, 0x00, {}, false)), (Bytes{0x00, 0x00, 0x90, 0x00}));
  auto z = d.drive->GetZReportInfo(0, Bytes{});
  ASSERT_TRUE(z.has_value()) << z.error().Text();
  EXPECT_FALSE(z->OpenTime.has_value());
  EXPECT_EQ(d.Tx(Cmd(0x01, 0x00, 0x00)), d.Tx(Cmd(0x01, 0x00, 0x00, {1, 2, 3, 4, 5, 0x80, 0x81, 0x82, 8, 6, 7})));
  EXPECT_EQ(d.SW(Cmd(0x01, 0x00, 0x01)), 0x9020);
  EXPECT_EQ(d.SW(Cmd(0x01, 0x80, 0x00)), 0x9011);
  EXPECT_EQ(d.SW(Cmd(0x02, 0x80, 0x00, {}, false)), 0x9011);
  EXPECT_EQ(d.SW(Cmd(0x02, 0x00, 0x00, {}, false)), 0x9021);
  ASSERT_EQ(d.Unlock(), OK);
  ASSERT_EQ(d.Open(), OK);
  EXPECT_EQ(d.SW(Cmd(0x02, 0x00, 0x00, {}, false)), 0x9022);
}

TEST(Applet0400Info, UnacknowledgedZReportsNewestFirst) {
  EmulatedDrive d;
  ASSERT_EQ(d.Unlock(), OK);
  std::vector<Bytes> closed;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(d.Open(), OK);
    ASSERT_EQ(SWOf(d.Sale()), OK);
    ASSERT_EQ(d.Close(), OK);
    closed.push_back(Packed(d.now));
  }
  ASSERT_EQ(d.Open(), OK);  // the fourth is open
  EXPECT_EQ(d.Tx(Cmd(0x00, 0x03, 0x00, {}, false)), (Bytes{0, 3, 0, 1, 0, 2, 0, 3, 0x90, 0x00}));
  // Acknowledging the middle one (by search) leaves the others.
  const Bytes frame = *codec::MakeServerAckMessageZReport0400(d.sharedKey, d.TID(), closed[1], false, false);
  EXPECT_EQ(d.SW(Cmd(0x09, 0x00, 0x00, frame)), OK);
  EXPECT_EQ(*d.drive->GetUnackowledgedZReportsIndexes(), (std::vector<std::int16_t>{1, 3}));
  auto z = d.drive->GetZReportInfo(2, Bytes{3, 7});
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(Packed(*z->CloseTime), closed[1]);
  EXPECT_TRUE(z->AcknowledgedTime.has_value());
}

// ---- receipts ----

TEST(Applet0400Receipts, RegistrationLengthsAndChecks) {
  EmulatedDrive d;
  ASSERT_EQ(d.Unlock(), OK);
  ASSERT_EQ(d.Open(), OK);
  const Block good{.time = d.Tick(), .cash = 500, .vat = 53};
  Bytes b = good.Bytes_();
  EXPECT_EQ(d.SW(Cmd(0x17, 0, 0, Bytes(b.begin(), b.end() - 1))), 0x6700);
  EXPECT_EQ(d.SW(Cmd(0x17, 0, 0, Cat({b, Bytes(33, 1)}))), 0x6700);
  struct Case {
    int at;
    std::uint8_t value;
    std::uint16_t sw;
  } cases[] = {
      {32, 0x0A, 0x9012}, {40, 0xA0, 0x9012}, {48, 0xFF, 0x9012}, {58, 0x13, 0x9010},  // month 13
      {64, 3, 0x9013},    {65, 2, 0x9014},
  };
  for (const Case& c : cases) {
    Bytes bad = b;
    bad[c.at] = c.value;
    EXPECT_EQ(d.SW(Cmd(0x17, 0, 0, bad)), c.sw) << c.at;
  }
  // Amounts are tested before the time, the time before the type.
  Bytes both = b;
  both[40] = 0xA0;
  both[60] = 0x99;
  both[64] = 3;
  EXPECT_EQ(d.SW(Cmd(0x17, 0, 0, both)), 0x9012);
  Bytes timeAndType = b;
  timeAndType[60] = 0x99;
  timeAndType[64] = 3;
  EXPECT_EQ(d.SW(Cmd(0x17, 0, 0, timeAndType)), 0x9010);
  EXPECT_EQ(d.FM().XReportIndex, 0);

  // Lc 68: EXTRA all zero; Lc 100: the full 32 bytes.
  auto r1 = d.drive->RegisterReceipt(b);
  ASSERT_TRUE(r1.Record.has_value()) << r1.Record.error().Text();
  EXPECT_EQ(r1.Record->ReceiptSeq, 1u);
  const Bytes extra(32, 0x77);
  const Block withExtra{.time = d.Tick(), .cash = 700, .vat = 75, .extra = extra};
  auto r2 = d.drive->RegisterReceipt(withExtra.Bytes_());
  ASSERT_TRUE(r2.Record.has_value());
  auto i1 = d.drive->GetReceiptInfo(1, Bytes{0x02, 0x0E});
  auto i0 = d.drive->GetReceiptInfo(0, Bytes{0x02, 0x0E});
  ASSERT_TRUE(i1.has_value() && i0.has_value());
  EXPECT_EQ(i1->ReceiptSeq, 1u);
  EXPECT_EQ(i1->Extra, Bytes(32, 0));
  EXPECT_EQ(i0->ReceiptSeq, 2u);
  EXPECT_EQ(i0->Extra, extra);
}

TEST(Applet0400Receipts, RegistrationAnswerAndRepeat) {
  EmulatedDrive d;
  ASSERT_EQ(d.Unlock(), OK);
  ASSERT_EQ(d.Open(), OK);
  const Block first{.time = d.Tick(), .cash = 1200, .card = 300, .vat = 161, .items = 2, .extra = {1, 2, 3}};
  const Bytes answer = d.Tx(Cmd(0x17, 0, 0, first.Bytes_()));
  ASSERT_EQ(SWOf(answer), OK);
  auto a = Children(answer, 0xA3);
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0x01], d.FM().TerminalID);
  EXPECT_EQ(a[0x02], Number(1));
  EXPECT_EQ(a[0x03], Packed(first.time));
  EXPECT_EQ(a[0x04].size(), 6u);
  EXPECT_NE(a[0x04], Bytes(6, 0));
  EXPECT_EQ(a[0x0C].size(), 32u);

  // The same block again, and one that differs only in EXTRA: the first answer, one receipt.
  EXPECT_EQ(d.Tx(Cmd(0x17, 0, 0, first.Bytes_())), answer);
  Block other = first;
  other.extra = {9, 9};
  EXPECT_EQ(d.Tx(Cmd(0x17, 0, 0, other.Bytes_())), answer);
  auto fm = d.drive->GetFiscalMemoryInfo(Bytes{2, 6});
  EXPECT_EQ(fm->ReceiptSeq, 1u);
  EXPECT_EQ(fm->ReceiptsCount, 1);
  // A repeat of an older receipt after a newer one: still found.
  ASSERT_EQ(SWOf(d.Sale()), OK);
  EXPECT_EQ(d.Tx(Cmd(0x17, 0, 0, first.Bytes_())), answer);
  // A new block dated at the last operation is not a repeat: refused as past.
  Block late = first;
  late.time = d.now;
  late.cash = 1;
  EXPECT_EQ(d.SW(Cmd(0x17, 0, 0, late.Bytes_())), 0x9030);

  // An advance receipt: numbered and keyed, no fiscal sign, no totals.
  const Block advance{.time = d.Tick(), .type = 1, .cash = 5000};
  auto adv = Children(d.Tx(Cmd(0x17, 0, 0, advance.Bytes_())), 0xA3);
  EXPECT_EQ(adv[0x02], Number(3));
  EXPECT_EQ(adv[0x04], Bytes(6, 0));
  auto z = d.drive->GetZReportInfo(0, Bytes{4, 0x80});
  EXPECT_EQ(z->TotalSaleCount, 2);
  EXPECT_EQ(z->TotalCash->Sale, 2200u);
}

TEST(Applet0400Receipts, InfoAndFileIndexesCountUnacknowledgedReceipts) {
  EmulatedDrive d;
  EXPECT_EQ(d.SW(Cmd(0x05, 0x00, 0x00)), 0x9020);
  EXPECT_EQ(d.SW(Cmd(0x06, 0x00, 0x00, {}, false)), 0x9020);
  EXPECT_EQ(d.SW(Cmd(0x06, 0x00, 0x00, Number(1))), 0x9020);
  EXPECT_EQ(d.SW(Cmd(0x05, 0x80, 0x00)), 0x9011);
  EXPECT_EQ(d.SW(Cmd(0x06, 0x80, 0x00, {}, false)), 0x9011);
  ASSERT_EQ(d.Unlock(), OK);
  ASSERT_EQ(d.Open(), OK);
  for (int i = 0; i < 3; i++) ASSERT_EQ(SWOf(d.Sale(1000 + i)), OK);
  EXPECT_EQ(d.SW(Cmd(0x05, 0x00, 0x03)), 0x9020);

  const auto seq = [](const client::DataAnswer<client::ReceiptFile>& f) { return f.Record ? f.Record->ReceiptSeq : 0; };
  EXPECT_EQ(d.app->fastSearchStartIndex[0], -1);
  auto f0 = d.drive->GetReceiptFile(0);
  EXPECT_EQ(seq(f0), 3u);
  EXPECT_EQ(d.app->fastSearchStartIndex[0], 2);
  EXPECT_EQ(*f0.Record->Index, 2);
  // Index 1 counts from the slot found: receipt 3 is still the first match, so receipt 2.
  EXPECT_EQ(seq(d.drive->GetReceiptFile(1)), 2u);
  EXPECT_EQ(d.app->fastSearchStartIndex[0], 1);
  // Receipt info index 1 counts from the newest receipt.
  EXPECT_EQ(d.drive->GetReceiptInfo(1, Bytes{2})->ReceiptSeq, 2u);

  // Acknowledged receipts are skipped by the index commands, found by sequence number.
  const Bytes ack2 = *codec::MakeServerAckMessageReceipt0400(d.sharedKey, d.TID(), Number(2), false, false, false);
  ASSERT_EQ(d.SW(Cmd(0x09, 0x00, 0x01, ack2)), OK);
  EXPECT_EQ(seq(d.drive->GetReceiptFile(0)), 1u);  // from slot 1 (now acknowledged) onwards
  EXPECT_EQ(d.drive->GetReceiptInfo(1, Bytes{2})->ReceiptSeq, 1u);
  EXPECT_EQ(seq(d.drive->GetReceiptFileBySeq(2)), 2u);
  EXPECT_EQ(d.app->fastSearchStartIndex[0], 0);  // unchanged by the search by number
  EXPECT_EQ(d.SW(Cmd(0x06, 0x00, 0x00, Number(4))), 0x9020);
  // A SELECT starts the search at the newest receipt again.
  d.Select();
  EXPECT_EQ(seq(d.drive->GetReceiptFile(0)), 3u);
  // A registration that reaches the slot choice does too.
  EXPECT_EQ(seq(d.drive->GetReceiptFile(1)), 1u);
  ASSERT_EQ(SWOf(d.Sale()), OK);
  EXPECT_EQ(d.app->fastSearchStartIndex[0], -1);
}

// A receipt block that a compaction gave back is an allocated slot that never held a receipt:
// its zero RECEIPT_SEQ is no receipt file.
TEST(Applet0400Receipts, FileBySequenceSkipsSlotsWithoutReceipt) {
  EmulatedDrive d(/*nvm=*/408 + 3 * 192 + 100);  // three receipt blocks, then nothing
  ASSERT_EQ(d.Unlock(), OK);
  const auto ackReceipt = [&](std::uint64_t seq) {
    return d.SW(Cmd(0x09, 0, 0, *codec::MakeServerAckMessageReceipt0400(d.sharedKey, d.TID(), Number(seq), false, false,
                                                                          false)));
  };
  const auto closeAndAck = [&] {
    ASSERT_EQ(d.Close(), OK);
    ASSERT_EQ(d.SW(Cmd(0x09, 0, 0, *codec::MakeServerAckMessageZReport0400(d.sharedKey, d.TID(), Packed(d.now), false,
                                                                             false))),
              OK);
  };
  ASSERT_EQ(d.Open(), OK);
  for (int i = 0; i < 3; i++) ASSERT_EQ(SWOf(d.Sale()), OK);
  for (std::uint64_t seq = 1; seq <= 3; seq++) ASSERT_EQ(ackReceipt(seq), OK);
  closeAndAck();
  ASSERT_EQ(mem::NVM().Size(), 100);
  ASSERT_EQ(d.Open(), OK);  // no NVM left: the Z-report borrows the highest receipt block
  ASSERT_EQ(d.drive->GetFiscalMemoryInfo(Bytes{14})->BorrowedReceiptFilesCount, 1);
  ASSERT_EQ(SWOf(d.Sale()), OK);
  ASSERT_EQ(ackReceipt(4), OK);
  closeAndAck();
  ASSERT_EQ(d.SW(Cmd(0x11, 0, 0, d.SyncFrame(false, false, true, false, false, false, false))), OK);  // compaction
  auto fm = d.drive->GetFiscalMemoryInfo(Bytes{9, 13, 14});
  ASSERT_EQ(fm->FReportCurrentIndex, 0);
  ASSERT_EQ(fm->ReceiptsAllocated, 3);
  ASSERT_EQ(fm->BorrowedReceiptFilesCount, 0);
  ASSERT_EQ(*d.drive->DumpReceipt(2), Bytes(160, 0));  // given back, zeroed

  EXPECT_EQ(d.SW(Cmd(0x06, 0x00, 0x00, Bytes(8, 0))), 0x9020);
  auto fourth = d.drive->GetReceiptFileBySeq(4);
  ASSERT_TRUE(fourth.Record.has_value());
  EXPECT_EQ(fourth.Record->ReceiptSeq, 4u);
}

// Receipt and Z-report files decrypt with the operator's shared key and carry the drive's
// signature over the plaintext.
TEST(Applet0400Receipts, FilesDecryptAndVerify) {
  EmulatedDrive d;
  ASSERT_EQ(d.Unlock(), OK);
  ASSERT_EQ(d.Open(), OK);
  ASSERT_EQ(SWOf(d.Sale(4321, 463)), OK);
  ASSERT_EQ(d.Close(), OK);
  auto curve = gost::NewCurveFromParams(gost::TestParamSet());
  ASSERT_TRUE(curve.has_value());
  auto key = codec::ToPublicKey(testkeys::DrivePublicKey, *curve);
  ASSERT_TRUE(key.has_value());
  const ::orvane::common::lib::crypter::crypter0300::UzdstSignatureVerifier verifier(*key);

  const auto decrypt = [&](const Bytes& data) {
    Bytes out(data.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, d.sharedKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
  };
  auto r = Children(d.Tx(Cmd(0x06, 0x00, 0x00, {}, false)), 0xA5);
  ASSERT_EQ(r[0x04].size(), 144u);
  const Bytes plain = decrypt(r[0x04]);
  const filesystem::Block slot = d.FM().FileSystem->ReceiptSlot(0);
  EXPECT_EQ(Bytes(plain.begin() + 4, plain.end()), Bytes(slot.begin(), slot.begin() + 140));
  EXPECT_EQ(r[0x06], (Bytes{0, 0}));
  EXPECT_EQ(r[0x05], (Bytes{0}));
  EXPECT_TRUE(*verifier.VerifyMessage(Bytes(plain.begin() + 4, plain.end()), r[0x03]));
  // Fresh random bytes every time.
  EXPECT_NE(Children(d.Tx(Cmd(0x06, 0x00, 0x00, {}, false)), 0xA5)[0x04], r[0x04]);

  auto z = Children(d.Tx(Cmd(0x02, 0x00, 0x00, {}, false)), 0xA4);
  ASSERT_EQ(z[0x04].size(), 96u);
  const Bytes zplain = decrypt(z[0x04]);
  const filesystem::Block x = d.FM().FileSystem->XReportSlot(0);
  EXPECT_EQ(Bytes(zplain.begin() + 12, zplain.end()), Bytes(x.begin() + 96, x.begin() + 180));
  EXPECT_EQ(z[0x02], Packed(d.now));
  EXPECT_EQ(z[0x05], (Bytes{0, 0}));
  EXPECT_TRUE(*verifier.VerifyMessage(Bytes(zplain.begin() + 12, zplain.end()), z[0x03]));
}

// ---- acknowledgement, sync, signed challenge, mode switch ----

TEST(Applet0400Operator, FrameChecks) {
  EmulatedDrive d;
  const Bytes sync = d.SyncFrame(true, false, false, true, false, false, false);
  for (std::size_t n : {63u, 65u}) {
    Bytes f = sync;
    f.resize(n);
    EXPECT_EQ(d.SW(Cmd(0x11, 0, 0, f)), 0x6700);
    EXPECT_EQ(d.SW(Cmd(0x09, 0, 0, f)), 0x6700);
  }
  Bytes badHash = sync;
  badHash[63] ^= 1;
  EXPECT_EQ(d.SW(Cmd(0x11, 0, 0, badHash)), 0x9017);
  EXPECT_EQ(d.SW(Cmd(0x09, 0, 0, badHash)), 0x9015);
  const Bytes other = *codec::MakeServerSyncState0400(d.sharedKey, *codec::NewTerminalID(Bytes{0x5A, 0x5A, 0, 0, 0, 0, 0, 1}),
                                                      d.FM().SyncChallenge, true, false, false, false, false, false,
                                                      false);
  EXPECT_EQ(d.SW(Cmd(0x11, 0, 0, other)), 0x9016);
  EXPECT_TRUE(d.FM().Locked);

  // A valid sync renews the challenge: the same frame a second time is 9018.
  const Bytes before = d.FM().SyncChallenge;
  EXPECT_EQ(d.SW(Cmd(0x11, 0, 0, sync)), OK);
  EXPECT_FALSE(d.FM().Locked);
  EXPECT_NE(d.FM().SyncChallenge, before);
  EXPECT_EQ(d.SW(Cmd(0x11, 0, 0, sync)), 0x9018);
  auto info = d.drive->GetInfo(Bytes{4});
  EXPECT_EQ(info->SyncChallenge, d.FM().SyncChallenge);
}

TEST(Applet0400Operator, AcknowledgementTypesAndSettings) {
  EmulatedDrive d;
  ASSERT_EQ(d.Unlock(/*maintenance=*/true), OK);
  EXPECT_TRUE(d.app->maintenanceMode[0]);
  ASSERT_EQ(d.Open(), OK);
  ASSERT_EQ(SWOf(d.Sale()), OK);
  const Bytes challenge = d.FM().SyncChallenge;

  // Type byte 2: 6A80, nothing applied.
  Bytes record = Cat({d.FM().TerminalID, Number(1), Bytes{2, 0, 0, 0, 0, 0, codec::LOCK_CODE, 0}, Packed(d.now)});
  EXPECT_EQ(d.SW(Cmd(0x09, 0, 0, RawFrame(d.sharedKey, record))), 0x6A80);
  EXPECT_TRUE(d.app->maintenanceMode[0]);
  EXPECT_FALSE(d.FM().Locked);
  // An acknowledgement of an unknown receipt: 9020, nothing applied.
  const Bytes unknown = *codec::MakeServerAckMessageReceipt0400(d.sharedKey, d.TID(), Number(7), true, true, false);
  EXPECT_EQ(d.SW(Cmd(0x09, 0, 0, unknown)), 0x9020);
  EXPECT_FALSE(d.FM().Locked);
  EXPECT_TRUE(d.app->maintenanceMode[0]);
  // The receipt's acknowledgement, with a wrong hint: found, stamped, maintenance off, locked.
  const Bytes ack = *codec::MakeServerAckMessageReceipt0400(d.sharedKey, d.TID(), Number(1), true, true, false);
  EXPECT_EQ(d.SW(Cmd(0x09, 0x00, 0x05, ack)), OK);
  EXPECT_FALSE(d.app->maintenanceMode[0]);
  EXPECT_TRUE(d.FM().Locked);
  EXPECT_EQ(d.FM().SyncChallenge, challenge);  // acknowledgements keep the challenge
  EXPECT_EQ(d.drive->GetFiscalMemoryInfo(Bytes{6})->ReceiptsCount, 0);
  EXPECT_EQ(d.SW(Cmd(0x09, 0x00, 0x00, ack)), OK);  // a repeat still succeeds
  EXPECT_EQ(SWOf(d.Sale()), 0x9090);
}

TEST(Applet0400Operator, SignedChallengeAndModeSwitch) {
  EmulatedDrive d;
  EXPECT_EQ(d.SW(Cmd(0x0B, 0, 0, Bytes(15, 1))), 0x6700);
  const Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes a = DataOf(d.Tx(Cmd(0x0B, 0, 0, challenge)));
  ASSERT_EQ(a.size(), 96u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), d.FM().TerminalID);
  EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 32), challenge);
  auto curve = gost::NewCurveFromParams(gost::TestParamSet());
  const ::orvane::common::lib::crypter::crypter0300::UzdstSignatureVerifier verifier(
      *codec::ToPublicKey(testkeys::DrivePublicKey, *curve));
  EXPECT_TRUE(*verifier.VerifyMessage(Bytes(a.begin(), a.begin() + 32), Bytes(a.begin() + 32, a.end())));

  EXPECT_EQ(d.SW(Cmd(0x13, 0, 0, Bytes(7, 0))), 0x6700);
  EXPECT_EQ(d.SW(Cmd(0x13, 0, 0, Bytes(8, 0))), 0x6A80);
  EXPECT_EQ(d.SW(Cmd(0x13, 0, 0, d.FM().SyncChallenge)), 0x6985);
  EXPECT_EQ(d.app->Mode(), MODE_TEST);
}

// ---- dumps and memory test ----

TEST(Applet0400Dump, ReadsWritesAndMaintenance) {
  EmulatedDrive d;
  EXPECT_EQ(d.Tx(Cmd(0x0A, 0x01, 0x00, {0x00, 0x1F})), (Bytes{0x90, 0x00}));  // slot 31, empty
  EXPECT_EQ(DataOf(d.Tx(Cmd(0x0A, 0x01, 0x00, {0x00, 0x00}))).size(), 192u);
  EXPECT_EQ(DataOf(d.Tx(Cmd(0x0A, 0x00, 0x00, {0x00, 0x00}))).size(), 96u);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0x01, 0x00, {0x00, 0x20})), 0x9011);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0x02, 0x00, {0x00, 0xFF})), OK);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0x02, 0x00, {0x01, 0x00})), 0x9011);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0x02, 0x00, {0x80, 0x00})), 0x9011);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0x02, 0x00, {0x00})), 0x6700);
  const Bytes pub = DataOf(d.Tx(Cmd(0x0A, 0x03, 0x00, {}, false)));
  EXPECT_EQ(pub, Bytes(testkeys::DrivePublicKey.begin(), testkeys::DrivePublicKey.end()));

  // Outside maintenance mode every write is refused before its length is looked at.
  const Bytes image(160, 0x3C);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0xF2, 0x00, Cat({{0x00, 0xC8}, image}))), 0x6985);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0xF0, 0x00, Bytes(95, 0))), 0x6985);
  ASSERT_EQ(d.Unlock(/*maintenance=*/true), OK);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0xF0, 0x00, Bytes(95, 0))), 0x6700);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0xF1, 0x00, Bytes(193, 0))), 0x6700);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0xF2, 0x00, Cat({{0x01, 0x00}, image}))), 0x9011);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0xF2, 0x00, Cat({{0x00, 0xC8}, image}))), OK);
  EXPECT_EQ(DataOf(d.Tx(Cmd(0x0A, 0x02, 0x00, {0x00, 0xC8}))), image);

  // An F-report image makes its slot current.
  Bytes freport = DataOf(d.Tx(Cmd(0x0A, 0x00, 0x00, {0x00, 0x00})));
  freport[75] = 4;  // ALLOCATED_ZREPORT_COUNT
  EXPECT_EQ(d.SW(Cmd(0x0A, 0xF0, 0x00, Cat({{0x00, 0x03}, freport}))), OK);
  auto fm = d.drive->GetFiscalMemoryInfo(Bytes{9, 12});
  EXPECT_EQ(fm->FReportCurrentIndex, 3);
  EXPECT_EQ(fm->ZReportsAllocated, 4);
  // The next applied record without the maintenance setting ends maintenance mode.
  ASSERT_EQ(d.Unlock(), OK);
  EXPECT_EQ(d.SW(Cmd(0x0A, 0xF2, 0x00, Cat({{0x00, 0xC8}, image}))), 0x6985);
}

// Every image read from one drive, written into a factory-fresh one, gives the same drive.
TEST(Applet0400Dump, RoundTripIntoFreshDrive) {
  std::vector<std::pair<std::int16_t, Bytes>> xreports, receipts;
  Bytes freport, infoBefore;
  std::int16_t current = 0;
  {
    EmulatedDrive a;
    ASSERT_EQ(a.Unlock(), OK);
    for (int z = 0; z < 2; z++) {
      ASSERT_EQ(a.Open(), OK);
      for (int i = 0; i < 3; i++) ASSERT_EQ(SWOf(a.Sale(100 * (i + 1), 10)), OK);
      ASSERT_EQ(a.Close(), OK);
    }
    ASSERT_EQ(a.Open(), OK);
    auto fm = *a.drive->GetFiscalMemoryInfo(Bytes{9, 12, 13});
    current = *fm.FReportCurrentIndex;
    for (std::int16_t i = 0; i < *fm.ZReportsAllocated; i++) xreports.emplace_back(i, *a.drive->DumpXReport(i));
    for (std::int16_t i = 0; i < *fm.ReceiptsAllocated; i++) receipts.emplace_back(i, *a.drive->DumpReceipt(i));
    freport = *a.drive->DumpFReport(current);
    infoBefore = a.Tx(Cmd(0x00, 0x02, 0x00, {1, 2, 3, 4, 5, 6, 9, 11, 12, 13, 14, 0x80, 0x81, 0x82}));
  }
  EmulatedDrive b;
  ASSERT_EQ(b.Unlock(/*maintenance=*/true), OK);
  for (const auto& [i, image] : xreports) ASSERT_TRUE(b.drive->WriteDumpXReport(i, image).has_value());
  for (const auto& [i, image] : receipts) ASSERT_TRUE(b.drive->WriteDumpReceipt(i, image).has_value());
  ASSERT_TRUE(b.drive->WriteDumpFReport(current, freport).has_value());
  EXPECT_EQ(b.Tx(Cmd(0x00, 0x02, 0x00, {1, 2, 3, 4, 5, 6, 9, 11, 12, 13, 14, 0x80, 0x81, 0x82})), infoBefore);
  for (const auto& [i, image] : xreports) EXPECT_EQ(*b.drive->DumpXReport(i), image) << i;
  for (const auto& [i, image] : receipts) EXPECT_EQ(*b.drive->DumpReceipt(i), image) << i;
  EXPECT_EQ(b.drive->GetReceiptInfo(0, Bytes{2})->ReceiptSeq, 6u);
}

// The memory test's answer: count, free NVM before, free NVM after.
Bytes Memory(int count, int before, int after) {
  return {std::uint8_t(count >> 8), std::uint8_t(count),  std::uint8_t(before >> 8),
          std::uint8_t(before),     std::uint8_t(after >> 8), std::uint8_t(after)};
}

TEST(Applet0400Dump, MemoryTakeAndGiveBack) {
  EmulatedDrive d(/*nvm=*/4096);
  const int free0 = mem::NVM().AvailableMemory();
  EXPECT_EQ(DataOf(d.Tx(Cmd(0xF0, 0, 0, {}, false))), Memory(0, free0, free0));  // empty chain
  EXPECT_EQ(DataOf(d.Tx(Cmd(0xF1, 0, 0, {}, false))), Memory(1, free0, free0));  // size 0
  EXPECT_EQ(d.SW(Cmd(0xF1, 0x80, 0x00, {}, false)), 0x6A86);  // no size
  EXPECT_EQ(d.SW(Cmd(0xF1, 0x7F, 0xFF, {}, false)), 0x6F00);  // more than is free
  EXPECT_EQ(mem::NVM().AvailableMemory(), free0);
  EXPECT_EQ(d.app->testMemoryEater.size(), 1u);

  // Taking everything that is left: a receipt that needs a new slot is refused.
  ASSERT_EQ(d.Unlock(), OK);
  ASSERT_EQ(d.Open(), OK);
  const int left = mem::NVM().AvailableMemory();
  EXPECT_EQ(DataOf(d.Tx(Cmd(0xF1, std::uint8_t(left >> 8), std::uint8_t(left), {}, false))), Memory(2, left, 0));
  EXPECT_EQ(SWOf(d.Sale()), 0x90FF);
  EXPECT_EQ(DataOf(d.Tx(Cmd(0xF0, 0, 0, {}, false))), Memory(1, 0, left));
  EXPECT_EQ(SWOf(d.Sale()), OK);
}

// ---- debug print ----

TEST(Applet0400Debug, FreshDrivePrintAndPrintAfterEveryCommand) {
  EmulatedDrive d;
  const std::string text = d.app->debugInfo();
  EXPECT_EQ(text.find("--- FREPORT #0 ---\n"), 0u);
  EXPECT_NE(text.find("    RECEIPT_SEQ :0\n"), std::string::npos);
  EXPECT_NE(text.find("    LAST_OPERATION_TIME :2025-03-05 09:00:52 "), std::string::npos);
  EXPECT_NE(text.find("    FIRST_UNACKNOWLEDGED_RECEIPT_TIME :\n"), std::string::npos);
  EXPECT_NE(text.find("    CURRENT_RECEIPT_INDEX :-1\n"), std::string::npos);
  EXPECT_NE(text.find("\n\n--- ZREPORT #0 ---\n    OPEN_TIME :\n    CLOSE_TIME :\n    TOTAL_SALE_COUNT :0\n"),
            std::string::npos);
  EXPECT_EQ(text.find("RECEIPT #"), std::string::npos);
  EXPECT_EQ(text.find("ZREPORT #1"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

  ASSERT_EQ(d.Unlock(), OK);
  ASSERT_EQ(d.Open(), OK);
  ASSERT_EQ(SWOf(d.Sale(1234)), OK);
  const std::string after = d.app->debugInfo();
  EXPECT_NE(after.find("--- RECEIPT #0 ---\n    ITEMS_HASH :" + std::string(64, '1') + "\n    RECEIVED_CASH :1234\n"),
            std::string::npos);

  d.app->debugPrint = true;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(d.SW(Cmd(0x04, 0, 0)), 0x6D00);  // after a refused command too
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(after), std::string::npos);
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::testing
