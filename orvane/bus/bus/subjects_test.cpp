/*
 * Checks the bus subject constants, the kSubjects table, the processor routes and ForTerminal
 * against texts written out by hand. Wire() is the reference list: the first test holds the
 * constants and the whole table against it, the second looks for repeats and ties the routes to
 * the table and to ProcessorSubject, and the third puts terminal ids into subjects. The tests
 * share no changing state, so their order does not matter.
 */
#include "orvane/bus/bus/subjects.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::bus::bus {
namespace {

// Every name of the bus with its text on the wire, spelled out here once more: a name whose
// text changed would part this service from its peers.
const std::vector<std::pair<std::string_view, std::string_view>>& Wire() {
  // Built on the first call and then returned by reference, so the loops below walk one list. The
  // texts on the right are views of string literals, which live as long as the program.
  static const std::vector<std::pair<std::string_view, std::string_view>> wire{{
      {kMessage6Request, "message6.request"},
      {kMessage5Request, "message5.request"},
      {kMessage4Request, "message4.request"},
      {kMessage3Request, "message3.request"},
      {kFMInfoState, "fm.info.state.*"},
      {kFMFlushState, "fm.flush.state.*"},
      {kFMStateSetLock, "fm.state.set.lock.*"},
      {kFMStateSetUnlock, "fm.state.set.unlock.*"},
      {kFMStateUnset, "fm.state.unset.*"},
      {kFMPOSUnlockSet, "fm.posunlock.set.*"},
      {kFMPOSUnlockUnset, "fm.posunlock.unset.*"},
      {kReceiptEncryptedFull1, "receipt.encrypted.full.1"},
      {kReceiptEncryptedFull5, "receipt.encrypted.full.5"},
      {kReceiptEncryptedFull6, "receipt.encrypted.full.6"},
      {kReceiptEncryptedFull7, "receipt.encrypted.full.7"},
      {kReceiptEncryptedFull8, "receipt.encrypted.full.8"},
      {kReceiptEncryptedFull9, "receipt.encrypted.full.9"},
      {kReceiptEncryptedFull10, "receipt.encrypted.full.10"},
      {kReceiptPlainAdvance1, "receipt.plain.advance.1"},
      {kReceiptPlainAdvance5, "receipt.plain.advance.5"},
      {kReceiptPlainAdvance6, "receipt.plain.advance.6"},
      {kReceiptPlainAdvance7, "receipt.plain.advance.7"},
      {kReceiptPlainAdvance8, "receipt.plain.advance.8"},
      {kReceiptPlainAdvance9, "receipt.plain.advance.9"},
      {kReceiptPlainAdvance10, "receipt.plain.advance.10"},
      {kReceiptPlainCredit1, "receipt.plain.credit.1"},
      {kReceiptPlainCredit5, "receipt.plain.credit.5"},
      {kReceiptPlainCredit6, "receipt.plain.credit.6"},
      {kReceiptPlainCredit7, "receipt.plain.credit.7"},
      {kReceiptPlainCredit8, "receipt.plain.credit.8"},
      {kReceiptPlainCredit9, "receipt.plain.credit.9"},
      {kReceiptPlainCredit10, "receipt.plain.credit.10"},
      {kReceiptPlainLost1, "receipt.plain.lost.1"},
      {kReceiptPlainLost5, "receipt.plain.lost.5"},
      {kReceiptPlainLost6, "receipt.plain.lost.6"},
      {kReceiptPlainLost7, "receipt.plain.lost.7"},
      {kReceiptPlainLost8, "receipt.plain.lost.8"},
      {kReceiptPlainLost9, "receipt.plain.lost.9"},
      {kReceiptPlainLost10, "receipt.plain.lost.10"},
      {kReceiptEncryptedPurchase20, "receipt.encrypted.purchase.20"},
      {kReceiptEncryptedAdvance20, "receipt.encrypted.advance.20"},
      {kReceiptEncryptedCredit20, "receipt.encrypted.credit.20"},
      {kReceiptEncryptedShort1, "receipt.encrypted.short.1"},
      {kReceiptEncryptedShort2, "receipt.encrypted.short.2"},
      {kZReportEncrypted1, "zreport.encrypted.1"},
      {kZReportEncrypted2, "zreport.encrypted.2"},
      {kReceiptEncryptedShort0, "receipt.encrypted.short.0"},
      {kZReportEncrypted0, "zreport.encrypted.0"},
      {kReceiptEncryptedFull0, "receipt.encrypted.full.0"},
      {kReceiptEncryptedFullExt0, "receipt.encrypted.full.ext.0"},
      {kSenderFileSave, "sender.file.save"},
      {kErrorAll, "error.>"},
      {kErrorMessage3Read, "error.message3.read"},
      {kErrorMessage4Read, "error.message4.read"},
      {kErrorReceiptPrefix, "error.receipt."},
      {kErrorZReportPrefix, "error.zreport."},
      {kIPStats, "ip.stats"},
      {kReceiptSeqStats, "receiptseq.stats"},
      {kPing, "ping"},
      {kPong, "pong"},
  }};
  return wire;
}

// A subject added to kSubjects has to be added to Wire() too, or the size check stops this test.
TEST(BusSubjects, EachNameIsItsWireText) {
  for (const auto& [name, text] : Wire()) EXPECT_EQ(name, text);
  // The table of subjects holds every name above, and nothing else.
  ASSERT_EQ(kSubjects.size(), Wire().size());
  // Equal sizes and every expected text present make the two lists the same, because the texts in
  // Wire() all differ. Were a, b, c expected and the table a, a, b, the sizes would agree, but the
  // set would shrink to a, b and the lookup of c would fail.
  std::set<std::string_view> listed(kSubjects.begin(), kSubjects.end());
  for (const auto& [name, text] : Wire()) EXPECT_TRUE(listed.contains(text)) << text;
}

TEST(BusSubjects, NoTextTwice) {
  std::set<std::string_view> seen;
  for (std::string_view s : kSubjects) EXPECT_TRUE(seen.insert(s).second) << s;
  std::set<std::pair<FileType, int>> routes;
  std::set<std::string_view> routed;
  for (const ProcessorRoute& r : kProcessorRoutes) {
    // The key is the pair, so file types may share a version number, but one type and version
    // cannot lead to two subjects.
    EXPECT_TRUE(routes.insert({r.Type, r.Version}).second) << r.Subject;
    // Two different pairs with the same subject would pass the check above and fail here.
    EXPECT_TRUE(routed.insert(r.Subject).second) << r.Subject;
    // Relies on the first loop having filled `seen` from kSubjects: a route may not use a subject
    // the table lacks.
    EXPECT_TRUE(seen.contains(r.Subject)) << r.Subject;
    EXPECT_EQ(ProcessorSubject(r.Type, r.Version), r.Subject);
  }
  // A pair without a route gives an empty text, even where a similar subject such as
  // "receipt.encrypted.full.0" is listed.
  EXPECT_EQ(ProcessorSubject(FileType::FullReceipt, 0), "");
  EXPECT_EQ(ProcessorSubject(FileType::ZReport, 5), "");
}

// The closing "*" of the subject gives way to the terminal id. An empty id is not refused: the
// prefix is left with its closing dot.
TEST(BusSubjects, ForTerminal) {
  EXPECT_EQ(ForTerminal(kFMInfoState, "UZ123456789012"), "fm.info.state.UZ123456789012");
  EXPECT_EQ(ForTerminal(kFMStateUnset, "T"), "fm.state.unset.T");
  EXPECT_EQ(ForTerminal(kFMPOSUnlockUnset, ""), "fm.posunlock.unset.");
}

}  // namespace
}  // namespace orvane::bus::bus
