// `FMStateHandler`: the store of what the operator knows about each fiscal drive, behind the
// fiscal-drive state service.
//
// Thread safety: implementations allow any number of concurrent calls.
#pragma once

#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::fm::handler {

namespace errors = ::orvane::common::lib::errors;

class FMStateHandler {
 public:
  virtual ~FMStateHandler() = default;
  // Drops what the store keeps for the drive `terminal_id`; nothing is reported.
  virtual void HandleStateFlush(std::string_view terminal_id) = 0;
  // What the store knows of the drive `terminal_id`.
  virtual errors::Result<::orvane::bus::bus::FiscalDriveStateInfo> HandleStateInfo(std::string_view terminal_id) = 0;
};

}  // namespace orvane::fm::handler
