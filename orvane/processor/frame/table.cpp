/*
 * Holds two fixed tables, one row per service and one row per bus subject, and answers lookups
 * from them. The numeric value of `Service` ties them together: it indexes the service rows
 * directly and, through `kFirst`, finds the run of subject rows that belongs to a service.
 * Compile-time checks enforce the row order this depends on, so only the lookup by subject text
 * has to search. The tables are constants with static storage, so the spans, references and
 * pointers handed out stay valid for the whole run and can be read from several threads.
 */
#include "orvane/processor/frame/table.h"

#include <array>
#include <cstddef>

#include "orvane/bus/bus/subjects.h"

namespace orvane::processor::frame {

namespace {

namespace bus = ::orvane::bus::bus;

using enum Records;
using C = Constructor;

// A row's position must equal the value of its `Service`, because `ServiceOf` indexes without
// searching. Only the two services numbered 0 use `Legacy` records, and only full-receipt9 sets
// the last flag. A new service needs its row here at the matching position, a raised
// `kServiceCount`, and its subject rows placed at the same point in the order of `kSubjects`.
constexpr std::array<ServiceRow, kServiceCount> kServices{{
    {Service::FullReceipt4, "full-receipt4", File, C::ProcessReceiptHandler, false},
    {Service::FullReceipt5, "full-receipt5", File, C::ProcessReceiptHandler, false},
    {Service::FullReceipt6, "full-receipt6", File, C::ProcessReceiptHandler, false},
    {Service::FullReceipt7, "full-receipt7", File, C::ProcessReceiptHandler, false},
    {Service::FullReceipt8, "full-receipt8", File, C::ProcessReceiptHandler, false},
    {Service::FullReceipt9, "full-receipt9", File, C::ProcessReceiptHandler, true},
    {Service::FullReceipt10, "full-receipt10", File, C::ProcessReceiptHandler, false},
    {Service::FullReceipt20, "full-receipt20", File, C::ProcessReceiptHandler, false},
    {Service::ShortReceipt0, "short-receipt0", Legacy, C::ProcessReceiptHandler, false},
    {Service::ShortReceipt1, "short-receipt1", File, C::ProcessReceiptHandler, false},
    {Service::ShortReceipt2, "short-receipt2", File, C::ProcessReceiptHandler, false},
    {Service::ZReport0, "zreport0", Legacy, C::ProcessZReportHandler, false},
    {Service::ZReport1, "zreport1", File, C::ProcessZReportHandler, false},
    {Service::ZReport2, "zreport2", File, C::ProcessZReportHandler, false},
}};

// The service full-receipt4 handles files of version 1: its subjects end in 1, its labels in 4.
constexpr std::array<SubjectRow, 37> kSubjects{{
    {Service::FullReceipt4, bus::kReceiptEncryptedFull1, "processFullReceiptMsg", "process-full-receipt4", "HandleFullReceipt"},
    {Service::FullReceipt4, bus::kReceiptPlainAdvance1, "processAdvanceReceiptMsg", "process-advance-receipt4", "HandleAdvanceReceipt"},
    {Service::FullReceipt4, bus::kReceiptPlainCredit1, "processCreditReceiptMsg", "process-credit-receipt4", "HandleCreditReceipt"},
    {Service::FullReceipt4, bus::kReceiptPlainLost1, "processLostReceiptMsg", "process-lost-receipt4", "HandleLostReceipt"},
    {Service::FullReceipt5, bus::kReceiptEncryptedFull5, "processFullReceiptMsg", "process-full-receipt5", "HandleFullReceipt"},
    {Service::FullReceipt5, bus::kReceiptPlainAdvance5, "processAdvanceReceiptMsg", "process-advance-receipt5", "HandleAdvanceReceipt"},
    {Service::FullReceipt5, bus::kReceiptPlainCredit5, "processCreditReceiptMsg", "process-credit-receipt5", "HandleCreditReceipt"},
    {Service::FullReceipt5, bus::kReceiptPlainLost5, "processLostReceiptMsg", "process-lost-receipt5", "HandleLostReceipt"},
    {Service::FullReceipt6, bus::kReceiptEncryptedFull6, "processFullReceiptMsg", "process-full-receipt6", "HandleFullReceipt"},
    {Service::FullReceipt6, bus::kReceiptPlainAdvance6, "processAdvanceReceiptMsg", "process-advance-receipt6", "HandleAdvanceReceipt"},
    {Service::FullReceipt6, bus::kReceiptPlainCredit6, "processCreditReceiptMsg", "process-credit-receipt6", "HandleCreditReceipt"},
    {Service::FullReceipt6, bus::kReceiptPlainLost6, "processLostReceiptMsg", "process-lost-receipt6", "HandleLostReceipt"},
    {Service::FullReceipt7, bus::kReceiptEncryptedFull7, "processFullReceiptMsg", "process-full-receipt7", "HandleFullReceipt"},
    {Service::FullReceipt7, bus::kReceiptPlainAdvance7, "processAdvanceReceiptMsg", "process-advance-receipt7", "HandleAdvanceReceipt"},
    {Service::FullReceipt7, bus::kReceiptPlainCredit7, "processCreditReceiptMsg", "process-credit-receipt7", "HandleCreditReceipt"},
    {Service::FullReceipt7, bus::kReceiptPlainLost7, "processLostReceiptMsg", "process-lost-receipt7", "HandleLostReceipt"},
    {Service::FullReceipt8, bus::kReceiptEncryptedFull8, "processFullReceiptMsg", "process-full-receipt8", "HandleFullReceipt"},
    {Service::FullReceipt8, bus::kReceiptPlainAdvance8, "processAdvanceReceiptMsg", "process-advance-receipt8", "HandleAdvanceReceipt"},
    {Service::FullReceipt8, bus::kReceiptPlainCredit8, "processCreditReceiptMsg", "process-credit-receipt8", "HandleCreditReceipt"},
    {Service::FullReceipt8, bus::kReceiptPlainLost8, "processLostReceiptMsg", "process-lost-receipt8", "HandleLostReceipt"},
    {Service::FullReceipt9, bus::kReceiptEncryptedFull9, "processFullReceiptMsg", "process-full-receipt9", "HandleFullReceipt"},
    {Service::FullReceipt9, bus::kReceiptPlainAdvance9, "processAdvanceReceiptMsg", "process-advance-receipt9", "HandleAdvanceReceipt"},
    {Service::FullReceipt9, bus::kReceiptPlainCredit9, "processCreditReceiptMsg", "process-credit-receipt9", "HandleCreditReceipt"},
    {Service::FullReceipt9, bus::kReceiptPlainLost9, "processLostReceiptMsg", "process-lost-receipt9", "HandleLostReceipt"},
    {Service::FullReceipt10, bus::kReceiptEncryptedFull10, "processFullReceiptMsg", "process-full-receipt10", "HandleFullReceipt"},
    {Service::FullReceipt10, bus::kReceiptPlainAdvance10, "processAdvanceReceiptMsg", "process-advance-receipt10", "HandleAdvanceReceipt"},
    {Service::FullReceipt10, bus::kReceiptPlainCredit10, "processCreditReceiptMsg", "process-credit-receipt10", "HandleCreditReceipt"},
    {Service::FullReceipt10, bus::kReceiptPlainLost10, "processLostReceiptMsg", "process-lost-receipt10", "HandleLostReceipt"},
    {Service::FullReceipt20, bus::kReceiptEncryptedPurchase20, "processPurchaseReceiptMsg", "process-purchase-receipt20", "HandlePurchaseReceipt"},
    {Service::FullReceipt20, bus::kReceiptEncryptedAdvance20, "processAdvanceReceiptMsg", "process-advance-receipt20", "HandleAdvanceReceipt"},
    {Service::FullReceipt20, bus::kReceiptEncryptedCredit20, "processCreditReceiptMsg", "process-credit-receipt20", "HandleCreditReceipt"},
    {Service::ShortReceipt0, bus::kReceiptEncryptedShort0, "processShortReceiptMsg", "process-short-receipt0", "HandleReceipt"},
    {Service::ShortReceipt1, bus::kReceiptEncryptedShort1, "processShortReceiptMsg", "process-short-receipt1", "HandleReceipt"},
    {Service::ShortReceipt2, bus::kReceiptEncryptedShort2, "processShortReceiptMsg", "process-short-receipt2", "HandleReceipt"},
    {Service::ZReport0, bus::kZReportEncrypted0, "processZReportMsg", "process-zreport0", "HandleZReport"},
    {Service::ZReport1, bus::kZReportEncrypted1, "processZReportMsg", "process-zreport1", "HandleZReport"},
    {Service::ZReport2, bus::kZReportEncrypted2, "processZReportMsg", "process-zreport2", "HandleZReport"},
}};

// Where each service's rows begin in kSubjects (one more entry for the end).
constexpr std::array<std::size_t, kServiceCount + 1> kFirst = [] {
  // Walks the subject rows once while the service number rises. The four rows of full-receipt4
  // give starts 0 and 4; full-receipt20, at index 7, starts at 28 and has three rows, so
  // short-receipt0 starts at 31.
  std::array<std::size_t, kServiceCount + 1> first{};
  std::size_t i = 0;
  for (std::size_t s = 0; s < kServiceCount; ++s) {
    // Recorded before the rows are skipped, so a service without rows would get the same start as
    // its successor and therefore an empty range.
    first[s] = i;
    while (i < kSubjects.size() && static_cast<std::size_t>(kSubjects[i].Service) == s) ++i;
  }
  // The end entry lets the last service compute its length like the others: zreport2 runs from 36
  // to 37.
  first[kServiceCount] = i;
  return first;
}();
// A row outside its group stops the walk for good, since `s` never goes back. With a full-receipt4
// row placed after those of full-receipt5, the walk would end at that row, short of 37, and the
// build would fail.
static_assert(kFirst[kServiceCount] == kSubjects.size(), "subject rows are grouped by service in service order");

// Compares each row's `Service` with its index; `constexpr` lets the assertion below run it during
// compilation.
constexpr bool ServicesInOrder() {
  for (std::size_t s = 0; s < kServices.size(); ++s) {
    if (static_cast<std::size_t>(kServices[s].Service) != s) return false;
  }
  return true;
}
static_assert(ServicesInOrder(), "service rows follow the order of Service");

}  // namespace

std::span<const ServiceRow> Services() { return kServices; }

// The remainder keeps the index inside the table, so a reference can be returned for whatever
// value is passed. A value beyond the last service wraps around: 14 gives row 0, full-receipt4,
// without any sign of an error.
const ServiceRow& ServiceOf(Service s) { return kServices[static_cast<std::size_t>(s) % kServices.size()]; }

// The view points at the table's own text, so it can be kept without copying.
std::string_view Name(Service s) { return ServiceOf(s).Name; }

std::span<const SubjectRow> Subjects() { return kSubjects; }

// Returns a view into `kSubjects`, not a copy, with rows in table order. For full-receipt20 the
// index is 7, so the range starts at 28 and has 31 - 28 = 3 rows. Values out of range wrap as in
// `ServiceOf`.
std::span<const SubjectRow> SubjectsOf(Service s) {
  const std::size_t i = static_cast<std::size_t>(s) % kServiceCount;
  return std::span<const SubjectRow>(kSubjects).subspan(kFirst[i], kFirst[i + 1] - kFirst[i]);
}

// Compares the whole subject exactly, row by row, and returns null when none matches, so callers
// must test the result. Use the row's `Service` rather than the number at the end of the subject:
// `kReceiptEncryptedFull1` leads to full-receipt4.
const SubjectRow* FindSubject(std::string_view subject) {
  for (const auto& row : kSubjects) {
    if (row.Subject == subject) return &row;
  }
  return nullptr;
}

}  // namespace orvane::processor::frame
