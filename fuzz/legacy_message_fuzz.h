// The legacy operator messages of formats 3 and 4 from untrusted bytes (shared by
// message3_fuzz.cpp and message4_fuzz.cpp).
//
// The first input byte chooses the size cap, whether the dump is made and a limit on the
// records; the rest is the stream after the version byte. Reading must never take more bytes
// than the stream holds nor fault, its text forms and dumps must always render, a limit on the
// records must only stop a message of more right after its sizes, and a message read whole must
// write back to the bytes it came from (byte for byte when its packed time was in its usual
// ranges) and read back to the same fields.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/gw/message/message3/basic_message.h"
#include "orvane/gw/message/message3/layout.h"

namespace legacy_fuzz {

namespace codec = orvane::common::lib::codec;
namespace logger = orvane::common::lib::logger;
namespace layout = orvane::gw::message::message3::layout;

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

inline std::vector<std::uint8_t> Of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

template <class M>
bool SameFields(const M& a, const M& b) {
  if (a.SenderID() != b.SenderID() || !(a.TerminalID() == b.TerminalID()) || a.LocalTime() != b.LocalTime() ||
      a.ServerMessageType() != b.ServerMessageType() || Of(a.ServerMessageData()) != Of(b.ServerMessageData()) ||
      a.ReceiptCount() != b.ReceiptCount()) {
    return false;
  }
  for (int i = 0; i < a.ReceiptCount(); ++i) {
    if (a.ReceiptType(i) != b.ReceiptType(i) || Of(a.ReceiptData(i)) != Of(b.ReceiptData(i))) return false;
  }
  return true;
}

template <class M, class ReadFn>
int Run(std::uint8_t version, const std::uint8_t* data, std::size_t size, ReadFn read) {
  if (size == 0) return 0;
  static constexpr int kCaps[] = {0, 64, 4096, 1 << 16};
  const int cap = kCaps[data[0] & 3];
  logger::SetLevel((data[0] & 4) != 0 ? logger::DumpLevel : logger::ErrorLevel);
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  codec::BytesReader r(stream);
  auto [m, count, err] = read(r, cap, 0);
  Check(count <= stream.size());
  (void)orvane::common::lib::format::Sprintf("%q %+#4v", m, m);
  for (int i = -1; i <= m.ReceiptCount(); ++i) (void)m.ReceiptData(i);

  const int max_records = 1 + (data[0] >> 3);
  codec::BytesReader limited(stream);
  auto [lm, lcount, lerr] = read(limited, cap, max_records);
  if (orvane::common::lib::errors::Is(lerr, orvane::gw::message::message3::ErrTooManyRecords)) {
    Check(lm.ReceiptCount() > max_records && lcount <= count && limited.Len() == stream.size() - lcount);
    Check(lm.ReceiptData(0).empty());
  } else {
    Check(lcount == count && lerr.Text() == err.Text() && lm.ReceiptCount() == m.ReceiptCount());
  }
  if (!err.IsNil()) return 0;
  Check(m.Version() == version);

  codec::BufferWriter w;
  Check(m.Write(w).has_value());
  Check(w.Bytes.size() == count + 1 && w.Bytes[0] == version);
  const std::size_t time_end = layout::kLocalTimeOffset + layout::kLocalTimeSize;
  bool same_time = true;
  for (std::size_t i = 1; i + layout::kCRC32Size < w.Bytes.size(); ++i) {
    if (i < layout::kLocalTimeOffset || i >= time_end) Check(w.Bytes[i] == stream[i - 1]);
    else same_time = same_time && w.Bytes[i] == stream[i - 1];
  }
  // A time out of the usual ranges (day 31 of a 30-day month, second 60) goes back out as the
  // moment it named; only a time written as it came must give the very same bytes.
  if (!same_time) return 0;
  Check(std::equal(w.Bytes.begin() + 1, w.Bytes.end(), stream.begin()));

  codec::BytesReader again(std::span<const std::uint8_t>(w.Bytes).subspan(1));
  auto [back, n, err2] = read(again, cap, 0);
  Check(err2.IsNil() && n == count && SameFields(m, back) && Of(back.CRC32()) == Of(m.CRC32()));
  return 0;
}

}  // namespace legacy_fuzz
