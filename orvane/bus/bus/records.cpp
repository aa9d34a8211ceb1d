/*
 * Holds the parts of the codec that need no template, and compiles `Marshal` and `Unmarshal` for
 * each payload record. Both only forward to `Encode` and `Decode`, which keeps libbson out of the
 * header that other code includes. `Decode` calls `Validate` before reading any field.
 */
#include "orvane/bus/bus/records.h"

#include "orvane/bus/bus/bson_codec.h"

namespace orvane::bus::bus {

namespace bsoncodec {

std::string_view TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "objectid";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "datetime";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_DBPOINTER: return "dbpointer";
    case BSON_TYPE_CODE: return "javascript";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "javascript with scope";
    case BSON_TYPE_INT32: return "int32";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "int64";
    case BSON_TYPE_DECIMAL128: return "decimal128";
    case BSON_TYPE_MAXKEY: return "maxkey";
    case BSON_TYPE_MINKEY: return "minkey";
    default: return "unknown";
  }
}

errors::Result<void> Validate(std::span<const std::uint8_t> body, bson_t& doc) {
  // The smallest BSON document is 5 bytes: a 4-byte length and a closing zero. `bson_init_static`
  // also demands that the length prefix equals the body size, so trailing bytes are refused.
  if (body.size() < 5 || !bson_init_static(&doc, body.data(), body.size())) {
    return errors::Errorf("bson: body of %v bytes is not one bson document", body.size());
  }
  bson_error_t error;
  // With no flags, only the structure is checked, not UTF-8 or key rules.
  if (!bson_validate_with_error(&doc, BSON_VALIDATE_NONE, &error)) {
    return errors::Errorf("bson: corrupt document: %v", std::string(error.message));
  }
  return {};
}

}  // namespace bsoncodec

template <class T>
errors::Result<Bytes> Marshal(const T& record) {
  return bsoncodec::Encode(record);
}

template <class T>
errors::Result<T> Unmarshal(std::span<const std::uint8_t> body) {
  return bsoncodec::Decode<T>(body);
}

// Matches the `extern template` lines of records.h; a record left out of `ORV_BUS_RECORDS` would
// fail at link time.
#define ORV_BUS_RECORD(T)                                         \
  template errors::Result<Bytes> Marshal<T>(const T&);            \
  template errors::Result<T> Unmarshal<T>(std::span<const std::uint8_t>);
ORV_BUS_RECORDS(ORV_BUS_RECORD)
#undef ORV_BUS_RECORD

}  // namespace orvane::bus::bus
