/*
 * Builds factory ids from raw bytes or hex text and prints them; the hex text from String also
 * serves the formatter and the JSON form.
 */
#include "orvane/common/lib/codec/factory_id.h"

#include <nlohmann/json.hpp>

#include "orvane/common/lib/codec/hex.h"

namespace orvane::common::lib::codec {

std::string FactoryID::String() const { return format::Sprintf("%x", Bytes()); }

// An absent id still gives the four labels, with nothing after the colons.
std::string FactoryID::Description() const {
  return format::Sprintf("%-14s:%x\n%-14s:%x\n%-14s:%x\n%-14s:%x\n", "BatchNumber", GetBatchNumber(), "WaferID",
                         GetWaferID(), "XY", GetXY(), "GeneratedTime", GetGeneratedTime());
}

void FactoryID::Format(format::State& st, char verb) const {
  switch (verb) {
    case 's':
    case 'v':
      st.Write(String());
      if (st.plus || st.sharp) st.Write(Description());
      return;
    case 'q':
      st.Write(format::Quote(String()));
      return;
    default:
      return;
  }
}

errors::Result<FactoryID> NewFactoryID(std::span<const std::uint8_t> data) {
  if (data.size() < FactoryID::kSize) {
    return errors::Errorf("bad terminal id value size %v, it should be %v", data.size(), FactoryID::kSize);
  }
  FactoryID id;
  std::copy(data.begin(), data.begin() + FactoryID::kSize, id.b_.begin());
  // Marks the id as present. Without it the accessors would return empty ranges, and an id of 18
  // zero bytes would equal an absent one.
  id.set_ = true;
  return id;
}

errors::Result<FactoryID> NewFactoryID2(std::string_view text) {
  // Only decoding failures get this message; a wrong size is returned as NewFactoryID reports it.
  const auto b = TRY(DecodeHex(text), "bad factory id hex string");
  return NewFactoryID(b);
}

void to_json(nlohmann::json& j, const FactoryID& id) { j = id.String(); }

}  // namespace orvane::common::lib::codec
