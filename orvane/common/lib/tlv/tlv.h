// The tag-length-value form of the fiscal drive's answers, the receipt and report bodies and the
// operator wire messages: encoder, buffer decoder, stream header reader, tree queries, debug
// dump, and the helpers of record decoders (`SingleTagReader`, `UTags`).
//
// Wire form of one element:
//
//   tag     1 byte, never 0x00; bit 7 (0x80) set marks a constructed element whose value is
//           itself a sequence of elements
//   length  1 to 3 bytes of 7-bit groups, least significant group first; bit 7 set on every
//           length byte but the last. 0 = 00, 127 = 7F, 128 = 80 01, 16383 = FF 7F,
//           16384 = 80 80 01, the largest, 2,097,151 = FF FF 7F. Longer forms with zero groups
//           are read too (80 00 is 0); the encoder writes the shortest.
//   value   length bytes; for a constructed element, its children back to back
//
// A sequence (the top level of a buffer and the value of every constructed element) ends at
// the end of its buffer, at a tag byte 0x00 (consumed; nothing after it in that sequence is
// read), or where a tag's length bytes would run past the end of the buffer (no error).
//
// Ownership and lifetime: a decoded tree refers to the caller's buffer (`TV::Value` is a view,
// never a copy), so the buffer must outlive the tree and stay unchanged. The elements live in
// one block owned by the `TVS` that `Decode` returned (copies of it share the block); the child
// lists `TV::TVs` and the pointers `Find` returns are views valid while that block lives.
// `OID` paths and `OIDValue` paths are copies; `OIDValue::Value` is again a view. A tree costs
// about 60 bytes per element; where a buffer's elements need only be read once, in order (a
// peer's request), `DecodeView` reads them in place instead (below), at no cost per element.
//
// Depth: decoding and every tree walk here (`Values`, `TagList`, `String`, destruction,
// `DecodeView`, `EachLeaf`) are iterative, so any nesting the buffer can hold (up to about a
// million levels in a 2 MB value) costs heap, never stack.
//
// Thread safety: functions are stateless; a decoded tree may be read from several threads at
// once. A `SingleTagReader`, a `Builder` and a repeat map belong to one decoding/encoding call.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::tlv {

inline constexpr std::uint8_t kConstructed = 0x80;
// The largest value length three length bytes can hold.
inline constexpr std::int64_t kMaxSize = 2097151;
// A header is one tag byte and at most three length bytes.
inline constexpr std::size_t kMaxHeaderSize = 4;

// Reason of a known tag met twice in one record.
inline const errors::ErrorFactory ErrDuplicateTag = errors::ErrorMessage("duplicate tag");
// Reported by `ReadHeader` after 100 reads in a row gave neither a byte nor an error (the same
// text as the stream helpers of package codec use, so errors::Is matches either).
inline const errors::ErrorFactory ErrNoProgress = errors::ErrorMessage("multiple Read calls return no data or error");

// ---- encoding ----

// The length bytes of `n`; fails with "illegal size value %v" below 0 or above kMaxSize.
errors::Result<std::vector<std::uint8_t>> SizeBytes(std::int64_t n);
// Tag, length bytes and value. Any tag byte is accepted; a constructed element is made by
// encoding its children, concatenating them and encoding the result under a tag with bit 7.
errors::Result<std::vector<std::uint8_t>> Encode(std::uint8_t tag, std::span<const std::uint8_t> value);
errors::Result<std::vector<std::uint8_t>> Encode(std::uint8_t tag, std::string_view value);
// `Encode` for values known to be far below kMaxSize; a longer value is an internal fault that
// ends the process (abort), never a result.
std::vector<std::uint8_t> MustEncode(std::uint8_t tag, std::span<const std::uint8_t> value);
std::vector<std::uint8_t> MustEncode(std::uint8_t tag, std::string_view value);

// Writes a whole tree into one growing buffer without a temporary per element: `Open` starts a
// constructed element, `Close` ends the innermost open one and fills in its length. The bytes
// are those of nested `Encode` calls. The first failure (a value or a constructed element
// longer than kMaxSize, an unbalanced Close) sticks and is returned by `Finish`.
class Builder {
 public:
  Builder() = default;
  // Continues after the bytes already in `buf`.
  explicit Builder(std::vector<std::uint8_t> buf) : buf_(std::move(buf)) {}

  Builder& Add(std::uint8_t tag, std::span<const std::uint8_t> value);
  Builder& Add(std::uint8_t tag, std::string_view value);
  // Appends bytes that are already encoded elements.
  Builder& Raw(std::span<const std::uint8_t> encoded);
  Builder& Open(std::uint8_t tag);
  Builder& Close();
  void Reserve(std::size_t n) { buf_.reserve(n); }
  // The bytes written so far (while elements are open their lengths are not final).
  std::span<const std::uint8_t> Bytes() const { return buf_; }
  // The encoded bytes; fails with the first error, or when elements are still open.
  errors::Result<std::vector<std::uint8_t>> Finish() &&;

 private:
  std::vector<std::uint8_t> buf_;
  std::vector<std::size_t> open_;  // offsets of the length byte of each open element
  errors::Error err_;
};

// ---- tag paths ----

// A tag path from the top level down. Text form: every tag as two lower-case hex digits,
// joined by "." ("8d.8f.01").
class OID {
 public:
  OID() = default;
  OID(std::initializer_list<std::uint8_t> tags) : tags_(tags.begin(), tags.end()) {}
  explicit OID(std::span<const std::uint8_t> tags) : tags_(tags.begin(), tags.end()) {}

  std::size_t size() const { return tags_.size(); }
  bool empty() const { return tags_.empty(); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(tags_.data()); }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const std::uint8_t> Bytes() const { return {data(), size()}; }
  void push_back(std::uint8_t tag) { tags_.push_back(static_cast<char>(tag)); }
  void pop_back() { tags_.pop_back(); }

  std::string String() const;

  friend bool operator==(const OID&, const OID&) = default;
  friend auto operator<=>(const OID&, const OID&) = default;

 private:
  std::string tags_;  // the tag bytes (short paths stay inline)
};

// Tag paths a record decoder did not recognise. Text form: the paths' texts joined by ",".
struct UTags : std::vector<OID> {
  using std::vector<OID>::vector;
  std::string String() const;
};
inline UTags NewUTags() { return {}; }

// Unrecognised paths of two tags {parent, tag}, the paths record decoders report, kept in two
// bytes each (a `UTags` entry takes 32): for a decoder that may meet very many. The text form
// is that of UTags.
class UTagPairs {
 public:
  void Add(std::uint8_t parent, std::uint8_t tag) { pairs_.push_back({parent, tag}); }
  void Append(const UTagPairs& more) { pairs_.insert(pairs_.end(), more.pairs_.begin(), more.pairs_.end()); }
  bool empty() const { return pairs_.empty(); }
  std::size_t size() const { return pairs_.size(); }
  std::string String() const;
  // Appends the text of `String` to `out`, which can so be made at its full size at once; the
  // text is `TextSize` bytes long.
  void AppendTo(std::string& out) const;
  std::size_t TextSize() const { return pairs_.empty() ? 0 : pairs_.size() * 6 - 1; }

 private:
  std::vector<std::array<std::uint8_t, 2>> pairs_;
};

// One group of repeated elements that contains a flattened leaf, and the leaf's occurrence
// number within it.
struct parentOID {
  ::orvane::common::lib::tlv::OID OID;
  int Index = 0;
};

// One flattened leaf: its full path, the repeated groups above it (innermost first) and its
// value (a view into the decoded buffer).
struct OIDValue {
  std::vector<parentOID> Parents;
  ::orvane::common::lib::tlv::OID OID;
  std::span<const std::uint8_t> Value;

  // The path with "[i]" after each repeated group ("8d.8f[1].01").
  std::string IndexedPath() const;
  // %+v: indexed path " = " hex; %-v: the indexed path alone, then one blank when there are
  // parents; %s and %v: path " = " hex; %q: the %v text quoted; other verbs print nothing.
  void Format(format::State& st, char verb) const;
};

// Counters of repeated groups, keyed by path text ("8d.8c"); callers start them at 0.
using RepeatMap = std::map<std::string, int, std::less<>>;

// ---- decoded trees ----

struct TV;

// An ordered list of decoded elements (see Ownership above).
class TVS {
 public:
  TVS() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const TV* begin() const { return data_; }
  const TV* end() const;
  const TV& operator[](std::size_t i) const;
  const TV& front() const;
  const TV& back() const;

  // The first top-level element with `tag`, then for each further tag the first child of the
  // current element with that tag; null as soon as a step finds nothing. Later siblings with
  // the same tag are never searched.
  template <class... More>
    requires(std::is_convertible_v<More, std::uint8_t> && ...)
  const TV* Find(std::uint8_t tag, More... more) const {
    const std::uint8_t path[] = {tag, static_cast<std::uint8_t>(more)...};
    return FindPath(path);
  }
  const TV* FindPath(std::span<const std::uint8_t> path) const;  // null for an empty path
  const TV* FindByOID(const OID& oid) const { return FindPath(oid.Bytes()); }

  // The distinct full paths of all elements without children (also constructed elements with
  // an empty value), in document order of their first occurrence.
  std::vector<OID> TagList() const;

  // Flattens the tree in document order. A path whose text is a key of `repeat` marks a
  // repeated group: the leaves under each occurrence get the parent entry {path, counter} and
  // the counter goes up by one; the counters of a list are set back to 0 when the list ends,
  // so nested numbering restarts in each enclosing occurrence. An empty list yields one value
  // with its parent's path and value (so an empty tree yields one empty value). `repeat` is
  // changed in place.
  std::vector<OIDValue> Values(RepeatMap& repeat) const;
  std::vector<OIDValue> Values() const;
  // The values of `Values`, in the same order, each handed to `each` as soon as it is made
  // (its Parents complete); nothing is kept but the current path, so memory follows the depth,
  // not the number of values. `each` returning false stops the walk.
  void EachValue(RepeatMap& repeat, const std::function<bool(const OIDValue&)>& each) const;

  // One line per element, depth first: two blanks per level, then
  // "Tag: %02x, Len: %7v, Value: %x\n" (the whole value, also of constructed elements).
  std::string String() const;
  // The text of `String` handed to `write` in pieces of at most kTextPiece bytes as it is made
  // (a long line in several pieces); memory stays one piece whatever the text's length.
  // `write` returning false stops the walk.
  static constexpr std::size_t kTextPiece = 64 << 10;
  void WriteText(const std::function<bool(std::string_view)>& write) const;

 private:
  friend errors::Result<TVS> Decode(std::span<const std::uint8_t> buf);
  const TV* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const TV[]> owner_;  // set on the list Decode returns
};

// One decoded element. `Value` holds the raw value also for constructed elements; `TVs` the
// children (empty for a primitive element).
struct TV {
  std::uint8_t Tag = 0;
  std::span<const std::uint8_t> Value;
  ::orvane::common::lib::tlv::TVS TVs;

  bool IsConstructed() const { return (Tag & kConstructed) != 0; }
};

inline const TV* TVS::end() const { return data_ + size_; }
inline const TV& TVS::operator[](std::size_t i) const { return data_[i]; }
inline const TV& TVS::front() const { return data_[0]; }
inline const TV& TVS::back() const { return data_[size_ - 1]; }

// Decodes the top-level sequence of `buf`, constructed elements with their children. Stops at
// the first error:
//   "illegal size value length %v at offset %v on level %v" (4, offset of the first length
//       byte, level) when three length bytes all have bit 7 set;
//   "buf offset %v is out of buf length %v on level %v" (offset of the value's last byte, the
//       length of that level's buffer, level) when a value runs past the end of its buffer.
// Offsets count from the start of the failing level's buffer (a constructed value). The error
// reported is the first one in document order.
errors::Result<TVS> Decode(std::span<const std::uint8_t> buf);

// ---- views: decoding in place ----
//
// `DecodeView` checks a buffer as `Decode` does (the same errors; the first in document order
// is the one reported) but builds no tree: it returns a view of the top-level sequence, whose
// elements are read from the buffer while it is walked: the same elements, in the same order,
// with the same values and children as the tree `Decode` gives. So a decoder that reads the
// elements once, in order, spends no memory per element: checking holds 8 bytes per nesting
// level (16 for a buffer beyond 4 GiB), a walk holds nothing (EachLeaf: the path and a span per
// level). A view is a span of the checked buffer: cheap to copy, valid while the buffer lives
// unchanged. Views are made only by DecodeView, so a walk never meets a malformed element.

namespace detail {

// One element header read at offset `p` of a sequence `buf` (the rules of "A sequence" above).
struct ElementHead {
  enum Kind : std::uint8_t {
    kEnd,          // the sequence ends here (end of buffer, tag 0x00, or a cut-off header)
    kElement,      // an element: Tag, its value at [Value, Value + Length)
    kLengthBytes,  // three length bytes with bit 7 set; Offset: the first length byte
    kOverrun,      // the value runs past the end; Offset: the value's last byte
  };
  Kind kind = kEnd;
  std::uint8_t Tag = 0;
  std::size_t Value = 0;
  std::size_t Length = 0;
  std::size_t Offset = 0;
};

inline ElementHead ReadElementHead(std::span<const std::uint8_t> buf, std::size_t p) {
  const std::size_t n = buf.size();
  if (p >= n || buf[p] == 0) return {};
  ElementHead h;
  h.Tag = buf[p];
  std::size_t q = p + 1;
  for (int k = 0;; ++k) {
    if (q >= n) return {};  // the length bytes run past the end: the sequence just ends
    const std::uint8_t b = buf[q++];
    h.Length |= static_cast<std::size_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) break;
    if (k == 2) {
      h.kind = ElementHead::kLengthBytes;
      h.Offset = p + 1;
      return h;
    }
  }
  if (h.Length > n - q) {
    h.kind = ElementHead::kOverrun;
    h.Offset = q + h.Length - 1;
    return h;
  }
  h.kind = ElementHead::kElement;
  h.Value = q;
  return h;
}

}  // namespace detail

struct TVView;

// A sequence of elements of a checked buffer.
class TVSView {
 public:
  class iterator;
  TVSView() = default;

  iterator begin() const;
  iterator end() const;
  bool empty() const { return detail::ReadElementHead(buf_, 0).kind != detail::ElementHead::kElement; }
  // The bytes the sequence is read from (up to its buffer's end, also past a 0x00 tag).
  std::span<const std::uint8_t> Bytes() const { return buf_; }

 private:
  friend struct TVView;
  friend errors::Result<TVSView> DecodeView(std::span<const std::uint8_t> buf);
  friend errors::Result<TVView> DecodeView(std::uint8_t tag, std::span<const std::uint8_t> value);
  explicit TVSView(std::span<const std::uint8_t> buf) : buf_(buf) {}
  std::span<const std::uint8_t> buf_;
};

// One element of a checked buffer: `TV` as a view. `TVs` is empty for a primitive element.
struct TVView {
  std::uint8_t Tag = 0;
  std::span<const std::uint8_t> Value;
  TVSView TVs;

  bool IsConstructed() const { return (Tag & kConstructed) != 0; }

 private:
  friend class TVSView::iterator;
  friend errors::Result<TVView> DecodeView(std::uint8_t tag, std::span<const std::uint8_t> value);
  friend void EachLeaf(const TVView& root, const std::function<bool(const OID& path, const TVView& leaf)>& each);
  // The element of `tag` over `value`, a sequence checked already when the tag is constructed.
  static TVView Of(std::uint8_t tag, std::span<const std::uint8_t> value) {
    return TVView{tag, value, (tag & kConstructed) != 0 ? TVSView(value) : TVSView()};
  }
};

// Walks a sequence, reading each element's header as it gets to it.
class TVSView::iterator {
 public:
  using value_type = TVView;
  using difference_type = std::ptrdiff_t;
  using reference = const TVView&;
  using pointer = const TVView*;
  using iterator_category = std::forward_iterator_tag;

  iterator() = default;
  const TVView& operator*() const { return cur_; }
  const TVView* operator->() const { return &cur_; }
  iterator& operator++() {
    Read(next_);
    return *this;
  }
  iterator operator++(int) {
    iterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

 private:
  friend class TVSView;
  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
  void Read(std::size_t p) {
    const detail::ElementHead h = detail::ReadElementHead(buf_, p);
    if (h.kind != detail::ElementHead::kElement) {
      at_ = kEnd;
      return;
    }
    at_ = p;
    next_ = h.Value + h.Length;
    cur_ = TVView::Of(h.Tag, buf_.subspan(h.Value, h.Length));
  }
  std::span<const std::uint8_t> buf_;
  std::size_t at_ = kEnd;  // offset of the current element; kEnd past the last
  std::size_t next_ = 0;
  TVView cur_;
};

inline TVSView::iterator TVSView::begin() const {
  iterator it;
  it.buf_ = buf_;
  it.Read(0);
  return it;
}
inline TVSView::iterator TVSView::end() const { return iterator(); }

// Checks the top-level sequence of `buf` as `Decode` does, with its errors, and views it.
errors::Result<TVSView> DecodeView(std::span<const std::uint8_t> buf);
// The element of `tag` whose value is `value`, checked as `Decode` checks the bytes
// `Encode(tag, value)` (a constructed value at level 1, its offsets counted from the value's
// start), without those bytes being made; a value longer than kMaxSize fails as `Encode` does.
errors::Result<TVView> DecodeView(std::uint8_t tag, std::span<const std::uint8_t> value);

// Every element below and including `root` that has no children (a primitive element, or a
// constructed one whose value holds no element: the leaves of `TagList` and `Values`), depth
// first in document order, each with its full path from the root's tag down; `each` returning
// false stops the walk.
void EachLeaf(const TVView& root, const std::function<bool(const OID& path, const TVView& leaf)>& each);

// ---- stream header reader ----

struct Header {
  std::uint8_t Tag = 0;
  std::uint32_t Length = 0;
};

namespace detail {

template <class T>
concept HasReadByte = requires(T& r) {
  { r.ReadByte() } -> std::same_as<errors::Result<std::uint8_t>>;
};
template <class T>
concept HasReadResult = requires(T& r, std::span<std::uint8_t> b) {
  { r.Read(b) } -> std::same_as<errors::Result<std::size_t>>;
};
template <class T>
concept HasReadPair = requires(T& r, std::span<std::uint8_t> b) {
  { r.Read(b) } -> std::same_as<std::pair<std::size_t, errors::Error>>;
};

inline constexpr int kMaxIdleReads = 100;

template <class R>
errors::Result<std::uint8_t> ReadOneByte(R& r) {
  if constexpr (std::is_pointer_v<R>) {
    return ReadOneByte(*r);
  } else if constexpr (HasReadByte<R>) {
    return r.ReadByte();
  } else if constexpr (HasReadResult<R> || HasReadPair<R>) {
    std::uint8_t b = 0;
    for (int idle = 0; idle < kMaxIdleReads; ++idle) {
      if constexpr (HasReadResult<R>) {
        auto n = r.Read(std::span<std::uint8_t>(&b, 1));
        if (!n) return std::unexpected(std::move(n).error());
        if (*n > 0) return b;
      } else {
        auto [n, err] = r.Read(std::span<std::uint8_t>(&b, 1));
        if (n > 0) return b;  // a byte counts even when an error comes with it
        if (!err.IsNil()) return std::unexpected(std::move(err));
      }
    }
    return ErrNoProgress();
  } else {
    static_assert(sizeof(R) == 0,
                  "a header source needs ReadByte() -> Result<uint8_t>, or Read(span) -> Result<size_t> "
                  "or pair<size_t, Error>");
  }
}

template <class W>
void CopyByte(W& w, std::uint8_t b) {
  using D = std::remove_cvref_t<W>;
  if constexpr (std::is_null_pointer_v<D>) {
  } else if constexpr (std::is_pointer_v<D>) {
    if (w != nullptr) CopyByte(*w, b);
  } else if constexpr (std::is_same_v<D, std::vector<std::uint8_t>>) {
    w.push_back(b);
  } else {
    (void)w.Write(std::span<const std::uint8_t>(&b, 1));  // write errors are ignored
  }
}

errors::Error IllegalHeaderLength(std::source_location loc = std::source_location::current());

}  // namespace detail

// Reads one element header from a stream: the tag byte, then one length byte at a time, each
// only when needed (the value is never read; tag 0x00 is a tag like any other). Every byte read
// is also given to `copy` (nullptr, a byte vector to append to, or anything with
// Write(span<const uint8_t>); write errors are ignored). A read failure is the stream's own
// error, unchanged; three length bytes with bit 7 set give "illegal size value length 4 at
// offset 0".
//
// The reader `r` offers ReadByte() -> Result<uint8_t>, or Read(span<uint8_t>) returning
// Result<size_t> or pair<size_t, Error> (codec::Reader fits); a read of no byte and no error is
// tried again, up to 100 times in a row (then ErrNoProgress). A reader reports the end of its
// stream as an error of its own (codec::ErrEOF).
template <class R, class W = std::nullptr_t>
errors::Result<Header> ReadHeader(R& r, W&& copy = nullptr) {
  Header h;
  h.Tag = TRY(detail::ReadOneByte(r));
  detail::CopyByte(copy, h.Tag);
  for (int k = 0; k < 3; ++k) {
    const std::uint8_t b = TRY(detail::ReadOneByte(r));
    detail::CopyByte(copy, b);
    h.Length |= static_cast<std::uint32_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) return h;
  }
  return detail::IllegalHeaderLength();
}

// ---- record decoding helpers ----

// The tags already taken while decoding one record.
class SingleTagReader {
 public:
  // Calls `reader(tv)` unless tv.Tag was taken before, in which case it fails at once with the
  // reason "duplicate tag" and the context "tag %02x found more than 1 time". The tag is taken
  // only when the reader succeeds; its error is returned unchanged. `reader` returns
  // errors::Result<void> or an errors::Error (absent on success).
  // `tv` is a `TV` or a `TVView`.
  template <class E, class F>
  errors::Result<void> Read(const E& tv, F&& reader) {
    if (seen_.test(tv.Tag)) return DuplicateTag(tv.Tag);
    return ReadMore(tv, std::forward<F>(reader));
  }
  // The same without the duplicate test, for fields that may repeat.
  template <class E, class F>
  errors::Result<void> ReadMore(const E& tv, F&& reader) {
    using R = std::invoke_result_t<F&, const E&>;
    if constexpr (std::is_same_v<R, errors::Error>) {
      errors::Error err = reader(tv);
      if (!err.IsNil()) return std::unexpected(std::move(err));
    } else {
      R r = reader(tv);
      if (!r.has_value()) return std::unexpected(std::move(r).error());
    }
    seen_.set(tv.Tag);
    return {};
  }
  // True when a tag has been taken.
  bool Has(std::uint8_t tag) const { return seen_.test(tag); }

 private:
  static errors::Error DuplicateTag(std::uint8_t tag);
  std::bitset<256> seen_;
};
inline SingleTagReader NewSingleTagReader() { return {}; }

// The shape of record decoders: given the children of one constructed element and its tag,
// fill the record, and append the two-byte path (parent, tag) of every child not known to
// `unknown` (an unknown tag is never an error by itself).
class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual errors::Result<void> UnmarshalTLV(const TVS& children, std::uint8_t parent, UTags& unknown) = 0;
};

}  // namespace orvane::common::lib::tlv
