// The BSON encoder and decoder driven by the records' field tables (records.h), over libbson.
// Included by the records' own translation unit and by tests; everyone else uses
// `Marshal` / `Unmarshal` of records.h.
//
// Thread safety: the functions are pure.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/jsonfields/traits.h"

namespace orvane::bus::bus::bsoncodec {

using ::orvane::common::lib::jsonfields::IsOptional;
using ::orvane::common::lib::jsonfields::IsVector;

// Frees a libbson document when it goes.
struct Doc {
  bson_t b;
  // A new bson_t uses its own inline buffer and moves to the heap as it grows; `bson_destroy`
  // releases either form.
  Doc() { bson_init(&b); }
  ~Doc() { bson_destroy(&b); }
  // A copied bson_t would point to the same heap buffer, and both destructors would free it.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
};

// Appends every field of a record to a document; `ok` turns false when libbson refuses (a
// document past its size limit).
class Encoder {
 public:
  // The document is borrowed and must outlive the encoder; `Encode` or `AppendRecord` opens and
  // ends it.
  explicit Encoder(bson_t* doc) : doc_(doc) {}
  // Once false it stays false, and later appends are skipped. The document then holds only part of
  // the record, so the caller must check this before using the bytes.
  bool ok = true;

  template <class M>
  void operator()(std::string_view key, StringTag, const M& m) {
    static_assert(std::is_same_v<M, std::string>, "a String field is a std::string");
    // The size is checked before the cast because libbson takes an int length, and a negative one
    // would mean "measure up to the first NUL". Passing the length also keeps NUL bytes inside the
    // text.
    ok = ok && m.size() < static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
         bson_append_utf8(doc_, key.data(), Len(key), m.data(), static_cast<int>(m.size()));
  }
  template <class M>
  void operator()(std::string_view key, Int32Tag, const M& m) {
    static_assert(std::is_enum_v<M> || (std::is_integral_v<M> && sizeof(M) <= 4), "an Int32 field is an integer");
    // An enum goes out as its number, so `FileType::FiscalSignQuery` is written as 200.
    ok = ok && bson_append_int32(doc_, key.data(), Len(key), static_cast<std::int32_t>(m));
  }
  template <class M>
  void operator()(std::string_view key, BinaryTag, const M& m) {
    static_assert(std::is_same_v<M, Bytes>, "a Binary field is Bytes");
    ok = ok && m.size() < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
         bson_append_binary(doc_, key.data(), Len(key), BSON_SUBTYPE_BINARY, m.data(),
                            static_cast<std::uint32_t>(m.size()));
  }
  template <class M>
  void operator()(std::string_view key, DateTimeTag, const M& m) {
    if constexpr (IsOptional<M>::value) {
      static_assert(std::is_same_v<typename M::value_type, Time>, "a DateTime field is a Time");
      if (!m) {
        // Null is written rather than leaving the key out, so that decoding resets the member
        // instead of leaving it as it was.
        ok = ok && bson_append_null(doc_, key.data(), Len(key));
        return;
      }
      // `Time` counts milliseconds since the Unix epoch, the unit of a BSON date-time, so the
      // count needs no scaling. Times before 1970 are negative.
      ok = ok && bson_append_date_time(doc_, key.data(), Len(key), m->time_since_epoch().count());
    } else {
      static_assert(std::is_same_v<M, Time>, "a DateTime field is a Time");
      ok = ok && bson_append_date_time(doc_, key.data(), Len(key), m.time_since_epoch().count());
    }
  }
  template <class M>
  void operator()(std::string_view key, DocumentTag, const M& m) {
    static_assert(IsOptional<M>::value, "a Document field is an optional record");
    if (!m) {
      ok = ok && bson_append_null(doc_, key.data(), Len(key));
      return;
    }
    AppendRecord(doc_, key, *m);
  }
  template <class M>
  void operator()(std::string_view key, ArrayTag, const M& m) {
    static_assert(IsVector<M>::value, "an Array field is a vector of records");
    bson_t arr;
    // Until the matching end call, `arr` writes into the buffer of `doc_`, so nothing may be
    // appended to `doc_` itself in between.
    if (!ok || !bson_append_array_begin(doc_, key.data(), Len(key), &arr)) {
      ok = false;
      return;
    }
    // BSON arrays are documents keyed "0", "1", "2" and so on, hence the index as text.
    for (std::size_t i = 0; i < m.size() && ok; ++i) AppendRecord(&arr, std::to_string(i), m[i]);
    ok = bson_append_array_end(doc_, &arr) && ok;
  }
  template <class M>
  void operator()(std::string_view key, IntMapTag, const M& m) {
    static_assert(std::is_same_v<M, std::map<std::string, int>>, "an IntMap field is a map of text to int");
    bson_t child;
    if (!ok || !bson_append_document_begin(doc_, key.data(), Len(key), &child)) {
      ok = false;
      return;
    }
    // The map iterates in key order, so equal maps give equal bytes.
    for (const auto& [k, val] : m) ok = ok && bson_append_int32(&child, k.data(), Len(k), val);
    // The end call stands before `ok` so that it runs even when an entry was refused; with the
    // order swapped, the child would stay open in `doc_`.
    ok = bson_append_document_end(doc_, &child) && ok;
  }

 private:
  // Keys are passed with their length, so a string_view needs no NUL after it.
  static int Len(std::string_view key) { return static_cast<int>(key.size()); }

  // Nested records recurse here: a second encoder runs the record's own field table on the child
  // document. `parent` is `doc_` for a Document field and the open array for an Array field.
  template <class R>
  void AppendRecord(bson_t* parent, std::string_view key, const R& rec) {
    bson_t child;
    if (!ok || !bson_append_document_begin(parent, key.data(), Len(key), &child)) {
      ok = false;
      return;
    }
    Encoder inner(&child);
    Fields(inner, rec);
    ok = inner.ok && bson_append_document_end(parent, &child) && ok;
  }

  bson_t* doc_;
};

// The name of an element type, for messages.
std::string_view TypeName(bson_type_t t);

// Reads every field of a record from a validated document; stops at the first error, which
// names the field by its path of keys.
class Decoder {
 public:
  // `path` is the prefix for error messages: empty for the outer record, "files.2" for the third
  // element of `files`.
  Decoder(const bson_t* doc, std::string path) : doc_(doc), path_(std::move(path)) {}
  // Holds the first error. `Find` returns false once it is set, so the remaining fields of the
  // table are passed over without a lookup.
  errors::Error err;

  template <class M>
  void operator()(std::string_view key, StringTag, M& m) {
    bson_iter_t it;
    if (!Find(key, it)) return;
    if (!BSON_ITER_HOLDS_UTF8(&it)) return Mistyped(key, it, "string");
    std::uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    // Copies the text out, as `s` points into the document's buffer.
    m.assign(s, len);
  }
  template <class M>
  void operator()(std::string_view key, Int32Tag, M& m) {
    bson_iter_t it;
    if (!Find(key, it)) return;
    if (!BSON_ITER_HOLDS_INT32(&it)) return Mistyped(key, it, "int32");
    const std::int32_t v = bson_iter_int32(&it);
    using U = std::conditional_t<std::is_enum_v<M>, std::underlying_type<M>, std::type_identity<M>>::type;
    // Both limits are widened to 64 bits, so one comparison serves each member type. For a uint8
    // member, 300 is above 255 and is refused, while 200 passes. An enum is checked against its
    // underlying type only, so a number without an enumerator is still accepted.
    if (v < static_cast<std::int64_t>(std::numeric_limits<U>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<U>::max())) {
      err = errors::Errorf("bson: field %v: value %v out of range of %v", Path(key), v, RangeName<U>());
      return;
    }
    m = static_cast<M>(static_cast<U>(v));
  }
  template <class M>
  void operator()(std::string_view key, BinaryTag, M& m) {
    bson_iter_t it;
    if (!Find(key, it)) return;
    if (BSON_ITER_HOLDS_NULL(&it)) {
      m.clear();
      return;
    }
    if (!BSON_ITER_HOLDS_BINARY(&it)) return Mistyped(key, it, "binary");
    bson_subtype_t sub{};
    std::uint32_t len = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_binary(&it, &sub, &len, &data);
    // A zero-length binary may come with a null pointer; null is an error only when bytes were
    // announced.
    if (sub != BSON_SUBTYPE_BINARY || (len > 0 && data == nullptr)) {
      err = errors::Errorf("bson: field %v: binary subtype %v where 0 was expected", Path(key), static_cast<int>(sub));
      return;
    }
    m.assign(data, data + len);
  }
  template <class M>
  void operator()(std::string_view key, DateTimeTag, M& m) {
    bson_iter_t it;
    if (!Find(key, it)) return;
    // Only an optional time accepts null; for a plain `Time` a null falls through to the type
    // error below.
    if constexpr (IsOptional<M>::value) {
      if (BSON_ITER_HOLDS_NULL(&it)) {
        m.reset();
        return;
      }
    }
    if (!BSON_ITER_HOLDS_DATE_TIME(&it)) return Mistyped(key, it, "datetime");
    m = Time(std::chrono::milliseconds(bson_iter_date_time(&it)));
  }
  template <class M>
  void operator()(std::string_view key, DocumentTag, M& m) {
    bson_iter_t it;
    if (!Find(key, it)) return;
    if (BSON_ITER_HOLDS_NULL(&it)) {
      m.reset();
      return;
    }
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return Mistyped(key, it, "document");
    typename M::value_type rec{};
    // The member is replaced only after the whole nested record was read; on failure it keeps its
    // old value and `err` is already set.
    if (ReadRecord(it, Path(key), rec)) m = std::move(rec);
  }
  template <class M>
  void operator()(std::string_view key, ArrayTag, M& m) {
    bson_iter_t it;
    if (!Find(key, it)) return;
    if (BSON_ITER_HOLDS_NULL(&it)) {
      m.clear();
      return;
    }
    if (!BSON_ITER_HOLDS_ARRAY(&it)) return Mistyped(key, it, "array");
    bson_iter_t elems;
    if (!bson_iter_recurse(&it, &elems)) return Corrupt(key);
    // Elements gather in a local list, so an error halfway leaves `m` unchanged and success
    // replaces its former contents rather than adding to them.
    M out;
    for (std::size_t i = 0; bson_iter_next(&elems); ++i) {
      // The index counts positions; the element's own key in the array is not looked at.
      const std::string path = Path(key) + "." + std::to_string(i);
      // Null is accepted for the whole list but not for an element of it.
      if (!BSON_ITER_HOLDS_DOCUMENT(&elems)) {
        err = errors::Errorf("bson: field %v: %v element where document was expected", path,
                             TypeName(bson_iter_type(&elems)));
        return;
      }
      typename M::value_type rec{};
      if (!ReadRecord(elems, path, rec)) return;
      out.push_back(std::move(rec));
    }
    m = std::move(out);
  }
  template <class M>
  void operator()(std::string_view key, IntMapTag, M& m) {
    bson_iter_t it;
    if (!Find(key, it)) return;
    if (BSON_ITER_HOLDS_NULL(&it)) {
      m.clear();
      return;
    }
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return Mistyped(key, it, "document");
    bson_iter_t elems;
    if (!bson_iter_recurse(&it, &elems)) return Corrupt(key);
    M out;
    while (bson_iter_next(&elems)) {
      const std::string k(bson_iter_key(&elems), bson_iter_key_len(&elems));
      if (!BSON_ITER_HOLDS_INT32(&elems)) {
        err = errors::Errorf("bson: field %v.%v: %v element where int32 was expected", Path(key), k,
                             TypeName(bson_iter_type(&elems)));
        return;
      }
      // When a key occurs twice, the later value wins.
      out[k] = bson_iter_int32(&elems);
    }
    m = std::move(out);
  }

 private:
  // Joins prefix and key with a dot: in the decoder for "files.2", the key "version" gives
  // "files.2.version".
  std::string Path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  // Finds the key's element; false (and nothing to do) when missing or after an error.
  bool Find(std::string_view key, bson_iter_t& it) const {
    if (!err.IsNil()) return false;
    // Each search starts at the beginning of the document, so keys may come in any order, and of a
    // repeated key the first is used.
    return bson_iter_init_find_w_len(&it, doc_, key.data(), static_cast<int>(key.size()));
  }
  void Mistyped(std::string_view key, const bson_iter_t& it, std::string_view want) {
    err = errors::Errorf("bson: field %v: %v element where %v was expected", Path(key), TypeName(bson_iter_type(&it)),
                         want);
  }
  void Corrupt(std::string_view key) { err = errors::Errorf("bson: field %v: corrupt document", Path(key)); }
  // Names the type for the range message. An int member spans the full int32 range, so it never
  // fails that check.
  template <class U>
  static std::string_view RangeName() {
    if constexpr (std::is_same_v<U, std::uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<U, std::uint16_t>) return "uint16";
    else return "int32";
  }
  // Reads one embedded document with a decoder of its own, whose path prefix is `path`. Returns
  // false with `err` set on failure, so callers can simply stop.
  template <class R>
  bool ReadRecord(const bson_iter_t& it, const std::string& path, R& rec) {
    std::uint32_t len = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    bson_t child;
    // `child` is a view of the parent's bytes: nothing is copied, and there is nothing to destroy.
    if (data == nullptr || !bson_init_static(&child, data, len)) {
      err = errors::Errorf("bson: field %v: corrupt document", path);
      return false;
    }
    Decoder inner(&child, path);
    Fields(inner, rec);
    // Overwriting is fine here, since `Find` lets a field through only while `err` is nil. This
    // hands the inner error, with its full path, to the outer decoder.
    err = inner.err;
    return err.IsNil();
  }

  const bson_t* doc_;
  std::string path_;
};

// Checks that `body` is exactly one well-formed BSON document.
errors::Result<void> Validate(std::span<const std::uint8_t> body, bson_t& doc);

// Runs the field table once over an empty document, and looks at `ok` only after the last field.
template <class T>
errors::Result<Bytes> Encode(const T& record) {
  Doc doc;
  Encoder e(&doc.b);
  Fields(e, record);
  if (!e.ok) return errors::Errorf("bson: record too large to encode");
  const std::uint8_t* data = bson_get_data(&doc.b);
  // The bytes are copied out because `doc` frees its buffer on return.
  return Bytes(data, data + doc.b.len);
}

// Validation must come first, as the decoder walks the document on the assumption that it is well
// formed. `doc` only views `body`, which must stay alive during the call.
template <class T>
errors::Result<T> Decode(std::span<const std::uint8_t> body) {
  bson_t doc;
  TRY(Validate(body, doc));
  // Value-initialised, so a key missing from the body leaves zero, empty or absent in the result.
  T rec{};
  Decoder d(&doc, "");
  Fields(d, rec);
  if (!d.err.IsNil()) return d.err;
  return rec;
}

}  // namespace orvane::bus::bus::bsoncodec
