// The service's JSON records use the field tables of orvane/common/lib/jsonfields (one table per
// record drives encoder, decoder and validator); these are the names the service's code uses.
#pragma once

#include <string_view>

#include "orvane/common/lib/jsonfields/jsonfields.h"

namespace quorvel::dto {

namespace errors = ::orvane::common::lib::errors;
namespace jsonfields = ::orvane::common::lib::jsonfields;

using jsonfields::DumpJSON;
using jsonfields::JsonMode;
using jsonfields::kOmitEmpty;
using jsonfields::Marshal;
using jsonfields::ParseJSON;
using jsonfields::SyntaxError;
using jsonfields::ToJSON;
using jsonfields::UnmarshalTypeError;
using jsonfields::Unmarshal;

// The package part of the request records' type names in type errors ("dto.ReceiptItem").
inline constexpr std::string_view kDtoPackage = "dto";

}  // namespace quorvel::dto
