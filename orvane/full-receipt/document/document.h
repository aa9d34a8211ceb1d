// The full receipts of file versions 1 and 5 to 10: one table of the versions, the tag check of
// a decoded body and its JSON document. Both full-receipt pipelines (encrypted, and plain
// advance, credit and lost) are driven by a row of this table.
//
//   file     label    receipt  document  Version
//   version  number   format   record    text
//     1       "4"       4       post3      "3"
//     5       "5"       5       post4      "4"
//     6       "6"       6       post5      "5"
//     7       "7"       7       post6      "6"
//     8       "8"       8       post7      "7"
//     9       "9"       9       post8      "8"
//    10      "10"      10       post10     "10"
//
// The documents and their conversion: convert.h.
//
// Thread safety: the table is constant; the tag check keeps no state and counts in the frame's
// failure counter, which takes concurrent increments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/post/post10/post10.h"
#include "orvane/common/lib/post/post3/post3.h"
#include "orvane/common/lib/post/post4/post4.h"
#include "orvane/common/lib/post/post5/post5.h"
#include "orvane/common/lib/post/post6/post6.h"
#include "orvane/common/lib/post/post7/post7.h"
#include "orvane/common/lib/post/post8/post8.h"
#include "orvane/common/lib/post/shape/shape.h"
#include "orvane/common/lib/receipt/older/format.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::full_receipt::document {

namespace bus = ::orvane::bus::bus;
namespace errors = ::orvane::common::lib::errors;
namespace older = ::orvane::common::lib::receipt::older;
namespace shape = ::orvane::common::lib::post::shape;
namespace tlv = ::orvane::common::lib::tlv;

// One file version.
struct Row {
  int FileVersion = 0;                       // 1, 5 .. 10
  std::string_view Package;                  // the number in labels and names: "4" for "full-receipt4"
  const older::Format& (*FormatOf)() = nullptr;  // the receipt format of its bodies
  shape::Shape Shape;                        // the document's members
  std::string_view Version;                  // the document's `Version`

  const older::Format& Format() const { return FormatOf(); }
};

inline constexpr std::array<Row, 7> kVersions{{
    {1, "4", &older::Format4, ::orvane::common::lib::post::post3::kShape, "3"},
    {5, "5", &older::Format5, ::orvane::common::lib::post::post4::kShape, "4"},
    {6, "6", &older::Format6, ::orvane::common::lib::post::post5::kShape, "5"},
    {7, "7", &older::Format7, ::orvane::common::lib::post::post6::kShape, "6"},
    {8, "8", &older::Format8, ::orvane::common::lib::post::post7::kShape, "7"},
    {9, "9", &older::Format9, ::orvane::common::lib::post::post8::kShape, "8"},
    {10, "10", &older::Format10, ::orvane::common::lib::post::post10::kShape, "10"},
}};

// The rows in file-version order.
std::span<const Row> Versions();
// The row of a file version; null for a version the table lacks.
const Row* RowOf(int fileVersion);

namespace detail {
template <std::size_t... I>
std::variant<shape::JsonReceiptInfo<kVersions[I].Shape>...> DocumentOf(std::index_sequence<I...>);
}  // namespace detail

// A document of any row: `post3::JsonReceiptInfo` .. `post10::JsonReceiptInfo`, alternatives
// in table order.
using JsonReceiptInfo = decltype(detail::DocumentOf(std::make_index_sequence<kVersions.size()>()));

// The tag check. Passes (nil) when every leaf tag path of `nodes` (`TagList`) is a key of the
// row's tag table (`ReceiptTagNames` of its format) or is exactly "8d.8f" (an extra-info
// container without members). At the first other path (the visiting order is not fixed) it adds
// one to the frame's "receipt_process_error_count" with the labels (`metric`, "unrecognized tlv
// tag", the request's ProtoVersion in decimal) and returns the format's ErrIllegalDataFormat
// ("illegal data format") with the call-site message "found unrecognized tlv tag oid %v in the
// receipt" (the path text). The caller does not count that failure again.
errors::Error validateReceiptTLV(const Row& row, const tlv::TVS& nodes, std::string_view metric,
                                 const bus::ProcessFileRequest& req);

}  // namespace orvane::full_receipt::document
