// The set-up the receipt processor benchmarks share (full_receipt_bench, full_receipt20_bench):
// the names they use, the unwrapping of set-up results, the silenced log, the items of their
// sample receipts and the drive key part of the operator's request.
//
// Set-up only, never inside a timed loop. Thread safety: call from the benchmark's thread.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/processor/frame/handler.h"

namespace receipt_bench {

namespace bus = ::orvane::bus::bus;
namespace codec = ::orvane::common::lib::codec;
namespace crypter0300 = ::orvane::common::lib::crypter::crypter0300;
namespace frame = ::orvane::processor::frame;
namespace gost = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
namespace testkeys = ::orvane::common::lib::testkeys;
using Bytes = std::vector<std::uint8_t>;

// The value of a set-up step; a failed step ends the run.
template <class T>
T Must(::orvane::common::lib::errors::Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

// Sends the log to /dev/null: the processors' lines are not what is measured.
inline void Quiet() {
  ::orvane::common::lib::logger::Log().SetOutput(
      std::make_shared<::orvane::common::lib::logger::FdWriter>(::open("/dev/null", O_WRONLY | O_CLOEXEC), true));
}

// Item `i` of a sample receipt (older::ReceiptItem or receipt20::ReceiptItem): one unit at
// 100.00 + i, VAT 12 % included.
template <class Item>
Item SampleItem(int i) {
  Item it;
  it.Name = "Mahsulot " + std::to_string(i);
  it.Barcode = "47800000" + std::to_string(10000 + i);
  it.SPIC = "10202001001000000";
  it.PackageCode = "1503284";
  it.Units = 1;
  it.Price = 10000 + 100 * static_cast<std::uint64_t>(i);
  it.VATPercent = 12;
  it.VAT = it.Price * 12 / 112;
  it.Amount = 1000;
  return it;
}

// The request's drive key: the emulator's test drive key on the test parameter set (KeyType 9).
inline void SetTestDriveKey(bus::ProcessFileRequest& q) {
  q.CardPublicKey = Bytes(testkeys::DrivePublicKey.begin(), testkeys::DrivePublicKey.end());
  q.KeyType = 9;
}

}  // namespace receipt_bench
