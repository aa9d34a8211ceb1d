// `devtool receipt` ("Receipt tools", does nothing alone) and `devtool receipt generate`
// (alias gen, "Generate JSON-receipt"): one random format-20 receipt whose amounts add up to a
// chosen total, written as the REST service's JSON receipt (the body a POS posts to GetTXID)
// and, on request, as its TLV body and total block.
//
// Every draw comes from the process-wide seeded source (orvane/common/lib/seeded), so runs
// with the same options give the same receipt apart from its time and its QRPaymentID, which
// comes from the secure random source. The model receipt and the REST record carry the same
// values, the location included. `generate` accepts positional arguments and ignores them.
//
// Thread safety: the generator draws from the unlocked process-wide source; call it from the
// main thread only.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/receipt/receipt20/receipt.h"
#include "quorvel/dto/receipt.h"

namespace quorvel::cmd::devtool::receipt {

namespace receipt20 = ::orvane::common::lib::receipt::receipt20;

// Registers `receipt` and `receipt generate` below `devtool`.
void Add(CLI::App* devtool);

// A random receipt of `n` = 1..3 items whose net amounts add up to `targetSum` (hundredths),
// at time `now`, of the given type (0..2) and operation (0..1): the format-20 model and the
// REST record with the same values.
std::pair<receipt20::Receipt, dto::Receipt> GenerateReceipt(std::uint64_t targetSum, std::chrono::sys_seconds now,
                                                            std::uint8_t receiptType, std::uint8_t operationType);

// One item named by `letter` repeated, whose net amount (Price - Discount - Other) is `share`,
// with the VAT of `vatPercent` contained in the share.
std::pair<receipt20::ReceiptItem, dto::ReceiptItem> generateItem(char letter, std::uint64_t share,
                                                                 std::uint8_t vatPercent);

// The options of `generate`.
struct Options {
  std::uint32_t TargetSum = 100000;
  unsigned ReceiptType = 0;
  unsigned OperationType = 0;
  std::string Out = "-";
  std::string TLVOut;
  std::string TotalBlockOut;
};

// The run step of `generate`.
::orvane::common::lib::errors::Result<void> Generate(const Options& o);

}  // namespace quorvel::cmd::devtool::receipt
