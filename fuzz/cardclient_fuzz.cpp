// The remote-terminal link's record stream: any bytes are read as requests or responses (the
// first byte chooses which) until the stream fails; every record read must be written back
// within the limits and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvane/registrator/cardclient/cardclient.h"

namespace cardclient = orvane::registrator::cardclient;
namespace codec = orvane::common::lib::codec;

namespace {

template <class T>
void Check(const T& rec) {
  codec::BufferWriter w;
  cardclient::RecordEncoder enc(w);
  if (!enc.Encode(rec)) std::abort();  // a record that was read is within the limits
  codec::BytesReader r(w.Bytes);
  cardclient::RecordDecoder dec(r);
  if constexpr (std::is_same_v<T, cardclient::CardRequest>) {
    auto again = dec.DecodeRequest();
    if (!again || !(*again == rec)) std::abort();
  } else {
    auto again = dec.DecodeResponse();
    if (!again || !(*again == rec)) std::abort();
  }
  if (r.Len() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool requests = data[0] & 1;
  codec::BytesReader r({data + 1, size - 1});
  cardclient::RecordDecoder dec(r);
  for (;;) {
    if (requests) {
      auto q = dec.DecodeRequest();
      if (!q) break;
      if (q->Command.size() > cardclient::kMaxCommand) std::abort();
      Check(*q);
    } else {
      auto p = dec.DecodeResponse();
      if (!p) break;
      if (p->Response.size() > cardclient::kMaxResponse || p->ErrorMessage.size() > cardclient::kMaxErrorMessage) {
        std::abort();
      }
      Check(*p);
    }
  }
  return 0;
}
