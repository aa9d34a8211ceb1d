/*
 * Turns the children of an A1 container into a record, and a record into JSON. Decoding runs on a
 * constant table: each row pairs a tag with a captureless lambda that reads the value bytes and
 * stores the result in its field, or returns an error carrying the row's text. The three
 * accumulator rows descend into a nested account record and hand on the same list of unknown tags.
 * No state is kept between calls; the record and the list belong to the caller.
 */
#include "orvane/common/lib/applet/applet0400/fiscal_memory_info/fiscal_memory_info.h"

namespace orvane::common::lib::applet::applet0400::fiscal_memory_info {
namespace {

using namespace types;  // NOLINT: the field decoders
using R = FiscalMemoryInfo;

// The size must equal the number of rows, 14 plain tags plus 3 nested ones; more rows than that do
// not compile. The %x in a text is filled with the value bytes in hex, so a ReceiptsCount of the
// single byte 01 gives "bad ReceiptsCount value length 01". The header's Fields template repeats
// the tags and texts, so keep the two in step.
constexpr std::array<Field<R>, 17> kFields{{
    {0x01, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.TerminalID, ReadTerminalID(tv.Value, "bad terminal id value %x")); }},
    {0x02, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ReceiptSeq, ReadNumber(tv.Value, "bad ReceiptSeq value %x")); }},
    {0x03, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.LastOperationTime, ReadTime(tv.Value, "bad LastOperationTime value %x")); }},
    {0x04, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.FirstUnacknowledgedReceiptTime, ReadTime(tv.Value, "bad FirstUnacknowledgedReceiptTime value %x")); }},
    {0x05, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ZReportsCount, ReadInt16(tv.Value, "bad ZReportsCount value length %x")); }},
    {0x06, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ReceiptsCount, ReadInt16(tv.Value, "bad ReceiptsCount value length %x")); }},
    {0x07, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ZReportsCapacity, ReadInt16(tv.Value, "bad ZReportsCapacity value length %x")); }},
    {0x08, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ReceiptsCapacity, ReadInt16(tv.Value, "bad ReceiptsCapacity value length %x")); }},
    {0x09, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.FReportCurrentIndex, ReadInt16(tv.Value, "bad FReportCurrentIndex value length %x")); }},
    {0x0A, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ZReportCurrentIndex, ReadInt16(tv.Value, "bad ZReportCurrentIndex value length %x")); }},
    {0x0B, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ReceiptCurrentIndex, ReadInt16(tv.Value, "bad ReceiptCurrentIndex value length %x")); }},
    {0x0C, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ZReportsAllocated, ReadInt16(tv.Value, "bad ZReportsAllocated value length %x")); }},
    {0x0D, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ReceiptsAllocated, ReadInt16(tv.Value, "bad ReceiptsAllocated value length %x")); }},
    {0x0E, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.BorrowedReceiptFilesCount, ReadInt16(tv.Value, "bad BorrowedReceiptFilesCount value length %x")); }},
    {0x80, [](const tlv::TV& tv, R& r, tlv::UTags& u) { return ReadNested(tv, r.CashAccomulator, &account::UnmarshalTLV, u, "failed to decode CashAccomulator struct"); }},
    {0x81, [](const tlv::TV& tv, R& r, tlv::UTags& u) { return ReadNested(tv, r.CardAccomulator, &account::UnmarshalTLV, u, "failed to decode CardAccomulator struct"); }},
    {0x82, [](const tlv::TV& tv, R& r, tlv::UTags& u) { return ReadNested(tv, r.VATAccomulator, &account::UnmarshalTLV, u, "failed to decode VATAccomulator struct"); }},
}};

}  // namespace

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  FiscalMemoryInfo& record) {
  // Children are handled in the order they arrive, not in table order. The first failure ends the
  // decoding, and fields set before it stay in the record.
  return DecodeFields(children, tag, unknown, record, kFields);
}

void to_json(JSON& j, const FiscalMemoryInfo& r) {
  // Replaces whatever j held, so no key of an earlier value can remain. The keys follow in field
  // order, which is the order the test's JSON text expects.
  j = JSON::object();
  j["TerminalID"] = ToJSON(r.TerminalID);
  j["ReceiptSeq"] = ToJSON(r.ReceiptSeq);
  j["LastOperationTime"] = ToJSON(r.LastOperationTime);
  j["FirstUnacknowledgedReceiptTime"] = ToJSON(r.FirstUnacknowledgedReceiptTime);
  j["ZReportsCount"] = ToJSON(r.ZReportsCount);
  j["ReceiptsCount"] = ToJSON(r.ReceiptsCount);
  j["ZReportsCapacity"] = ToJSON(r.ZReportsCapacity);
  j["ReceiptsCapacity"] = ToJSON(r.ReceiptsCapacity);
  j["FReportCurrentIndex"] = ToJSON(r.FReportCurrentIndex);
  j["ZReportCurrentIndex"] = ToJSON(r.ZReportCurrentIndex);
  j["ReceiptCurrentIndex"] = ToJSON(r.ReceiptCurrentIndex);
  j["ZReportsAllocated"] = ToJSON(r.ZReportsAllocated);
  j["ReceiptsAllocated"] = ToJSON(r.ReceiptsAllocated);
  j["BorrowedReceiptFilesCount"] = ToJSON(r.BorrowedReceiptFilesCount);
  j["CashAccomulator"] = ToJSON(r.CashAccomulator);
  j["CardAccomulator"] = ToJSON(r.CardAccomulator);
  j["VATAccomulator"] = ToJSON(r.VATAccomulator);
}

}  // namespace orvane::common::lib::applet::applet0400::fiscal_memory_info
