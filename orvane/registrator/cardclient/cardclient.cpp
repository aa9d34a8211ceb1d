/*
 * Converts card requests and responses to and from arrays of field values, which the generic
 * encoder and decoder process by record description. Values are matched to fields by position
 * alone. Error texts can be cut to the size limit without splitting a UTF-8 character.
 */
#include "orvane/registrator/cardclient/cardclient.h"

namespace orvane::registrator::cardclient {
namespace {

// The position here is the index used in Encode and DecodeRequest; reorder all three together.
const FieldDesc kRequestFields[] = {
    {"ATR", Kind::Bool},
    {"Command", Kind::Bytes, kMaxCommand},
};
const FieldDesc kResponseFields[] = {
    {"Response", Kind::Bytes, kMaxResponse},
    {"ErrorMessage", Kind::Text, kMaxErrorMessage},
};

}  // namespace

const RecordDesc kCardRequest{"CardRequest", kRequestFields};
const RecordDesc kCardResponse{"CardResponse", kResponseFields};

errors::Result<> RecordEncoder::Encode(const CardRequest& r) {
  FieldValue v[2];
  v[0].Bool = r.ATR;
  v[1].Bytes = r.Command;
  return enc_.Encode(kCardRequest, v);
}

errors::Result<> RecordEncoder::Encode(const CardResponse& r) {
  FieldValue v[2];
  v[0].Bytes = r.Response;
  // Text travels in the Bytes member, as DecodeResponse expects.
  v[1].Bytes.assign(r.ErrorMessage.begin(), r.ErrorMessage.end());
  return enc_.Encode(kCardResponse, v);
}

errors::Result<CardRequest> RecordDecoder::DecodeRequest() {
  auto v = TRY(dec_.Decode(kCardRequest));
  CardRequest r;
  r.ATR = v[0].Bool;
  r.Command = std::move(v[1].Bytes);
  return r;
}

errors::Result<CardResponse> RecordDecoder::DecodeResponse() {
  auto v = TRY(dec_.Decode(kCardResponse));
  CardResponse r;
  r.Response = std::move(v[0].Bytes);
  r.ErrorMessage.assign(v[1].Bytes.begin(), v[1].Bytes.end());
  return r;
}

std::string LimitErrorMessage(std::string text) {
  if (text.size() <= kMaxErrorMessage) return text;
  std::size_t n = kMaxErrorMessage;
  // Back off continuation bytes so that a multi-byte character is kept whole or dropped.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

}  // namespace orvane::registrator::cardclient
