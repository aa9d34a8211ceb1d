#include "orvane/common/lib/applet/applet0400/account/account.h"

namespace orvane::common::lib::applet::applet0400::account {
namespace {

using types::Field;
using R = Account;

constexpr std::array<Field<R>, 2> kFields{{
    {0x01, [](const tlv::TV& tv, R& r, tlv::UTags&) { return types::Set(r.Sale, types::ReadNumber(tv.Value, "bad Sale value %x")); }},
    {0x02, [](const tlv::TV& tv, R& r, tlv::UTags&) { return types::Set(r.Refund, types::ReadNumber(tv.Value, "bad Refund value %x")); }},
}};

}  // namespace

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, Account& record) {
  return types::DecodeFields(children, tag, unknown, record, kFields);
}

void to_json(types::JSON& j, const Account& r) {
  j = types::JSON::object();
  j["Sale"] = r.Sale;
  j["Refund"] = r.Refund;
}

}  // namespace orvane::common::lib::applet::applet0400::account
