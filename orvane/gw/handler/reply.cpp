/*
 * Decodes the API's reply and gives a reply with null acknowledgements a second chance.
 * DecodeReply tries the body as it stands; if that fails and the list holds a null, the document
 * is rewritten and decoded again. In other cases the first error is returned.
 */
#include <bson/bson.h>

#include <string_view>

#include "orvane/gw/handler/flow.h"

namespace orvane::gw::handler::detail {
namespace {

constexpr std::string_view kAckFiles = "ackfiles";

// Whether the document's acknowledgement list holds a null entry.
bool HasNullAck(const bson_t& doc) {
  bson_iter_t it, elems;
  if (!bson_iter_init_find_w_len(&it, &doc, kAckFiles.data(), static_cast<int>(kAckFiles.size())) ||
      !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &elems)) {
    return false;
  }
  while (bson_iter_next(&elems)) {
    if (BSON_ITER_HOLDS_NULL(&elems)) return true;
  }
  return false;
}

// The document again, every null acknowledgement written as {"status": 2}; nullopt when the
// document cannot be walked.
std::optional<bus::Bytes> FailedForNull(const bson_t& doc) {
  bson_t out = BSON_INITIALIZER;
  bool ok = true;
  bson_iter_t it;
  ok = bson_iter_init(&it, &doc);
  while (ok && bson_iter_next(&it)) {
    if (bson_iter_key_len(&it) != kAckFiles.size() || kAckFiles != bson_iter_key(&it) || !BSON_ITER_HOLDS_ARRAY(&it)) {
      // A null key with length 0 makes libbson keep the element's own key.
      ok = bson_append_iter(&out, nullptr, 0, &it);
      continue;
    }
    bson_iter_t elems;
    bson_t list;
    ok = bson_iter_recurse(&it, &elems) && bson_append_array_begin(&out, kAckFiles.data(), static_cast<int>(kAckFiles.size()), &list);
    while (ok && bson_iter_next(&elems)) {
      if (!BSON_ITER_HOLDS_NULL(&elems)) {
        ok = bson_append_iter(&list, nullptr, 0, &elems);
        continue;
      }
      bson_t ack;
      ok = bson_append_document_begin(&list, bson_iter_key(&elems), -1, &ack) && BSON_APPEND_INT32(&ack, "status", 2) &&
           bson_append_document_end(&list, &ack);
    }
    // The && matters: after a failure the array may never have been opened, so it must not be
    // closed.
    ok = ok && bson_append_array_end(&out, &list);
  }
  std::optional<bus::Bytes> body;
  if (ok) {
    const std::uint8_t* data = bson_get_data(&out);
    // Copied out before bson_destroy frees the buffer.
    body.emplace(data, data + out.len);
  }
  bson_destroy(&out);
  return body;
}

}  // namespace

errors::Result<bus::Response> DecodeReply(std::span<const std::uint8_t> body) {
  auto r = bus::Unmarshal<bus::Response>(body);
  if (r) return r;
  bson_t doc;
  // bson_init_static only points into body, so doc needs no destroy but must not outlive it.
  if (!bson_init_static(&doc, body.data(), body.size()) || !HasNullAck(doc)) return r;
  auto again = FailedForNull(doc);
  if (!again) return r;
  return bus::Unmarshal<bus::Response>(*again);
}

}  // namespace orvane::gw::handler::detail
