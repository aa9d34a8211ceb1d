#include "orvane/common/lib/tlv/tlv.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace orvane::common::lib::tlv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendTagText(std::string& out, std::uint8_t tag, bool first) {
  if (!first) out.push_back('.');
  out.push_back(kHex[tag >> 4]);
  out.push_back(kHex[tag & 0x0F]);
}

// Number of length bytes of n (0 <= n <= kMaxSize).
std::size_t LengthSize(std::size_t n) { return n < 0x80 ? 1 : n < 0x4000 ? 2 : 3; }

// Writes the shortest length bytes of n at p.
void PutLength(std::uint8_t* p, std::size_t n) {
  if (n == 0) {
    *p = 0;
    return;
  }
  while (n > 0) {
    *p++ = static_cast<std::uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
    n >>= 7;
  }
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> EncodeUnchecked(std::uint8_t tag, std::span<const std::uint8_t> value) {
  const std::size_t ls = LengthSize(value.size());
  std::vector<std::uint8_t> out(1 + ls + value.size());
  out[0] = tag;
  PutLength(out.data() + 1, value.size());
  if (!value.empty()) std::copy(value.begin(), value.end(), out.begin() + 1 + static_cast<std::ptrdiff_t>(ls));
  return out;
}

}  // namespace

// ---- encoding ----

errors::Result<std::vector<std::uint8_t>> SizeBytes(std::int64_t n) {
  if (n < 0 || n > kMaxSize) return errors::Errorf("illegal size value %v", n);
  std::vector<std::uint8_t> out(LengthSize(static_cast<std::size_t>(n)));
  PutLength(out.data(), static_cast<std::size_t>(n));
  return out;
}

errors::Result<std::vector<std::uint8_t>> Encode(std::uint8_t tag, std::span<const std::uint8_t> value) {
  if (value.size() > static_cast<std::size_t>(kMaxSize)) {
    return std::unexpected(SizeBytes(static_cast<std::int64_t>(value.size())).error());
  }
  return EncodeUnchecked(tag, value);
}

errors::Result<std::vector<std::uint8_t>> Encode(std::uint8_t tag, std::string_view value) {
  return Encode(tag, AsBytes(value));
}

std::vector<std::uint8_t> MustEncode(std::uint8_t tag, std::span<const std::uint8_t> value) {
  if (value.size() > static_cast<std::size_t>(kMaxSize)) {
    std::fprintf(stderr, "internal fault: tlv value of %zu bytes under tag %02x exceeds %lld bytes\n", value.size(),
                 tag, static_cast<long long>(kMaxSize));
    std::abort();
  }
  return EncodeUnchecked(tag, value);
}

std::vector<std::uint8_t> MustEncode(std::uint8_t tag, std::string_view value) {
  return MustEncode(tag, AsBytes(value));
}

Builder& Builder::Add(std::uint8_t tag, std::span<const std::uint8_t> value) {
  if (!err_.IsNil()) return *this;
  if (value.size() > static_cast<std::size_t>(kMaxSize)) {
    err_ = SizeBytes(static_cast<std::int64_t>(value.size())).error();
    return *this;
  }
  std::uint8_t head[kMaxHeaderSize];
  head[0] = tag;
  PutLength(head + 1, value.size());
  buf_.insert(buf_.end(), head, head + 1 + LengthSize(value.size()));
  buf_.insert(buf_.end(), value.begin(), value.end());
  return *this;
}

Builder& Builder::Add(std::uint8_t tag, std::string_view value) { return Add(tag, AsBytes(value)); }

Builder& Builder::Raw(std::span<const std::uint8_t> encoded) {
  if (err_.IsNil()) buf_.insert(buf_.end(), encoded.begin(), encoded.end());
  return *this;
}

Builder& Builder::Open(std::uint8_t tag) {
  if (!err_.IsNil()) return *this;
  buf_.push_back(tag);
  if (open_.capacity() == 0) open_.reserve(8);
  open_.push_back(buf_.size());
  buf_.push_back(0);  // one length byte for now; Close widens it when needed
  return *this;
}

Builder& Builder::Close() {
  if (!err_.IsNil()) return *this;
  if (open_.empty()) {
    err_ = errors::Errorf("tlv builder: close without open");
    return *this;
  }
  const std::size_t at = open_.back();
  open_.pop_back();
  const std::size_t n = buf_.size() - at - 1;
  if (n > static_cast<std::size_t>(kMaxSize)) {
    err_ = SizeBytes(static_cast<std::int64_t>(n)).error();
    return *this;
  }
  const std::size_t ls = LengthSize(n);
  if (ls > 1) {
    buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(at + 1), ls - 1, 0);
  }
  PutLength(buf_.data() + at, n);
  return *this;
}

errors::Result<std::vector<std::uint8_t>> Builder::Finish() && {
  if (!err_.IsNil()) return std::unexpected(std::move(err_));
  if (!open_.empty()) return errors::Errorf("tlv builder: %v elements left open", open_.size());
  return std::move(buf_);
}

// ---- paths ----

std::string OID::String() const {
  std::string out;
  out.reserve(size() * 3);
  for (std::size_t i = 0; i < size(); ++i) AppendTagText(out, (*this)[i], i == 0);
  return out;
}

std::string UTags::String() const {
  std::string out;
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out.push_back(',');
    out += (*this)[i].String();
  }
  return out;
}

std::string UTagPairs::String() const {
  std::string out;
  out.reserve(TextSize());
  AppendTo(out);
  return out;
}

void UTagPairs::AppendTo(std::string& out) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendTagText(out, pairs_[i][0], true);
    AppendTagText(out, pairs_[i][1], false);
  }
}

std::string OIDValue::IndexedPath() const {
  std::string path = OID.String();
  for (const auto& p : Parents) {
    const std::string group = p.OID.String();
    const std::size_t at = path.find(group);
    if (at == std::string::npos) continue;
    path.insert(at + group.size(), format::Sprintf("[%v]", p.Index));
  }
  return path;
}

void OIDValue::Format(format::State& st, char verb) const {
  switch (verb) {
    case 'v':
      if (st.plus) {
        st.Write(format::Sprintf("%v = %x", IndexedPath(), Value));
        return;
      }
      if (st.minus) {
        st.Write(IndexedPath());
        if (!Parents.empty()) st.Write(" ");
        return;
      }
      [[fallthrough]];
    case 's':
      st.Write(format::Sprintf("%v = %x", OID, Value));
      return;
    case 'q':
      st.Write(format::Quote(format::Sprintf("%v = %x", OID, Value)));
      return;
    default:
      return;
  }
}

// ---- decoding ----

namespace {

// A failure found while scanning one sequence; reported only after the constructed elements
// before it have been decoded, so that the first error in document order wins.
struct Pending {
  enum Kind : std::uint8_t { kNone, kLengthBytes, kOverrun } kind = kNone;
  std::size_t offset = 0;
  std::size_t length = 0;  // buffer length (overrun)
};

struct Frame {
  std::size_t next;  // arena index of the next element of this sequence to descend into
  std::size_t end;   // one past its last element
  std::size_t level;
  Pending pending;
};

// Work areas reused by the decodes of one thread; given back when a huge input made them big.
struct Scratch {
  std::vector<TV> nodes;
  std::vector<std::size_t> first;  // per node: arena index of its first child
  std::vector<Frame> frames;

  void Trim() {
    constexpr std::size_t kKeep = 1 << 14;
    if (nodes.capacity() > kKeep) std::vector<TV>().swap(nodes);
    if (first.capacity() > kKeep) std::vector<std::size_t>().swap(first);
    if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
  }
};

// Appends the elements of one sequence to the scratch nodes. Stops at its end, a zero tag, or a
// cut-off header; returns the failure that ended it, if any.
// The failure of an element header, if it is one.
Pending PendingOf(const detail::ElementHead& h, std::size_t n) {
  switch (h.kind) {
    case detail::ElementHead::kLengthBytes:
      return {Pending::kLengthBytes, h.Offset, 0};
    case detail::ElementHead::kOverrun:
      return {Pending::kOverrun, h.Offset, n};
    default:
      return {};
  }
}

Pending ScanSequence(std::span<const std::uint8_t> buf, Scratch& s) {
  std::size_t p = 0;
  for (;;) {
    const detail::ElementHead h = detail::ReadElementHead(buf, p);
    if (h.kind != detail::ElementHead::kElement) return PendingOf(h, buf.size());
    TV tv;
    tv.Tag = h.Tag;
    tv.Value = buf.subspan(h.Value, h.Length);
    s.nodes.push_back(std::move(tv));
    s.first.push_back(0);
    p = h.Value + h.Length;
  }
}

errors::Error MakeError(const Pending& p, std::size_t level) {
  if (p.kind == Pending::kLengthBytes) {
    return errors::Errorf("illegal size value length %v at offset %v on level %v", 4, p.offset, level);
  }
  return errors::Errorf("buf offset %v is out of buf length %v on level %v", p.offset, p.length, level);
}

}  // namespace

// Elements of one sequence are stored side by side, so a child list is a plain range. The
// sequences are scanned in the order of a depth-first walk, driven by an explicit stack.
errors::Result<TVS> Decode(std::span<const std::uint8_t> buf) {
  thread_local Scratch s;
  s.nodes.clear();
  s.first.clear();
  s.frames.clear();
  struct TrimOnExit {
    Scratch& s;
    ~TrimOnExit() { s.Trim(); }
  } trim{s};

  const Pending top = ScanSequence(buf, s);
  const std::size_t top_count = s.nodes.size();  // the top-level elements come first
  s.frames.push_back({0, top_count, 0, top});
  while (!s.frames.empty()) {
    Frame& f = s.frames.back();
    while (f.next < f.end && !s.nodes[f.next].IsConstructed()) ++f.next;
    if (f.next == f.end) {
      if (f.pending.kind != Pending::kNone) return MakeError(f.pending, f.level);
      s.frames.pop_back();
      continue;
    }
    const std::size_t idx = f.next++;
    const std::size_t level = f.level + 1;
    const std::size_t first = s.nodes.size();
    const Pending pending = ScanSequence(s.nodes[idx].Value, s);  // may move the nodes and frames
    s.first[idx] = first;
    s.nodes[idx].TVs.size_ = s.nodes.size() - first;
    s.frames.push_back({first, s.nodes.size(), level, pending});
  }

  TVS out;
  if (s.nodes.empty()) return out;
  const std::size_t count = s.nodes.size();
  std::shared_ptr<TV[]> arena = std::make_shared<TV[]>(count);
  TV* a = arena.get();
  for (std::size_t i = 0; i < count; ++i) {
    a[i].Tag = s.nodes[i].Tag;
    a[i].Value = s.nodes[i].Value;
    a[i].TVs.size_ = s.nodes[i].TVs.size_;
    a[i].TVs.data_ = a[i].TVs.size_ == 0 ? nullptr : a + s.first[i];
  }
  out.data_ = a;
  out.size_ = top_count;
  out.owner_ = std::move(arena);
  return out;
}

namespace {

// Checks `buf` as a sequence at `level`, depth first in document order, so that the first failure
// met is the one Decode reports. One entry per open level: where its sequence begins and how far
// it is read; a level ends where its parent has been read to (the end of the parent element's
// value), the outermost at the end of `buf`.
template <class Off>
errors::Error Check(std::span<const std::uint8_t> buf, std::size_t level) {
  struct Open {
    Off begin;
    Off pos;
  };
  std::vector<Open> st;
  st.push_back({0, 0});
  while (!st.empty()) {
    const std::size_t depth = st.size() - 1;
    const std::size_t begin = st.back().begin;
    const std::size_t end = depth == 0 ? buf.size() : st[depth - 1].pos;
    const auto seq = buf.subspan(begin, end - begin);
    const detail::ElementHead h = detail::ReadElementHead(seq, st.back().pos - begin);
    if (h.kind != detail::ElementHead::kElement) {
      if (h.kind != detail::ElementHead::kEnd) return MakeError(PendingOf(h, seq.size()), level + depth);
      st.pop_back();
      continue;
    }
    st.back().pos = static_cast<Off>(begin + h.Value + h.Length);
    if ((h.Tag & kConstructed) != 0) st.push_back({static_cast<Off>(begin + h.Value), static_cast<Off>(begin + h.Value)});
  }
  return errors::Error();
}

errors::Error Check(std::span<const std::uint8_t> buf, std::size_t level) {
  if (buf.size() <= std::numeric_limits<std::uint32_t>::max()) return Check<std::uint32_t>(buf, level);
  return Check<std::size_t>(buf, level);
}

}  // namespace

errors::Result<TVSView> DecodeView(std::span<const std::uint8_t> buf) {
  if (errors::Error err = Check(buf, 0); !err.IsNil()) return std::unexpected(std::move(err));
  return TVSView(buf);
}

errors::Result<TVView> DecodeView(std::uint8_t tag, std::span<const std::uint8_t> value) {
  if (value.size() > static_cast<std::size_t>(kMaxSize)) {
    return std::unexpected(SizeBytes(static_cast<std::int64_t>(value.size())).error());
  }
  if ((tag & kConstructed) != 0) {
    if (errors::Error err = Check(value, 1); !err.IsNil()) return std::unexpected(std::move(err));
  }
  return TVView::Of(tag, value);
}

void EachLeaf(const TVView& root, const std::function<bool(const OID& path, const TVView& leaf)>& each) {
  OID path{root.Tag};
  if (root.TVs.empty()) {
    (void)each(path, root);
    return;
  }
  // Per open level: the rest of its sequence still to read; path holds one tag per open level.
  std::vector<std::span<const std::uint8_t>> st{root.TVs.Bytes()};
  while (!st.empty()) {
    const detail::ElementHead h = detail::ReadElementHead(st.back(), 0);
    if (h.kind != detail::ElementHead::kElement) {
      st.pop_back();
      path.pop_back();
      continue;
    }
    const TVView e = TVView::Of(h.Tag, st.back().subspan(h.Value, h.Length));
    st.back() = st.back().subspan(h.Value + h.Length);
    path.push_back(e.Tag);
    if (!e.TVs.empty()) {
      st.push_back(e.TVs.Bytes());
      continue;
    }
    if (!each(path, e)) return;
    path.pop_back();
  }
}

}  // namespace orvane::common::lib::tlv
