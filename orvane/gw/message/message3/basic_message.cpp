/*
 * Turns one message into wire bytes and back, and renders it as text. Encode and Read walk the
 * fields in the same wire order, with the dialect table deciding whether the server message fields
 * take part. Records live in parallel lists (types, sizes, versions) beside one joined byte
 * buffer, so a record's bytes are found by adding up the sizes before it, and code that changes
 * one list has to keep the others in step. Write and ReadFrom are the outer shells that turn
 * exceptions into errors. Both paths refill the optional dump, which Format, DumpHeader and Dump
 * later show.
 */
#include "orvane/gw/message/message3/basic_message.h"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <numeric>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/crc32.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message3/layout.h"

namespace orvane::gw::message::message3 {
namespace {

namespace bcd = ::orvane::common::lib::bcd;
namespace logger = ::orvane::common::lib::logger;
namespace timetext = ::orvane::common::lib::receipt::timetext;
using format::Sprintf;

bool DumpLevel() { return logger::GetLevel() >= logger::DumpLevel; }

// Passes reads through and keeps every byte delivered in the dump.
class DumpTee : public codec::Reader {
 public:
  // Both references must outlive the tee; in Read they are the caller's stream and the content of
  // dump_desc_, which must not be replaced while the tee is in use.
  DumpTee(codec::Reader& r, codec::DumpDesc& d) : r_(r), d_(d) {}
  codec::IOResult Read(std::span<std::uint8_t> buf) override {
    auto res = r_.Read(buf);
    // Bytes delivered together with an error are kept too, so the dump of a cut-off message shows
    // what did arrive. The min keeps the slice inside buf should the reader report more than it
    // was asked for.
    d_.Write(buf.first(std::min(res.first, buf.size())));
    return res;
  }

 private:
  codec::Reader& r_;
  codec::DumpDesc& d_;
};

// Each byte is widened before its shift, so a top byte of 0x80 or more does not run into a sign
// bit. Bytes 12 34 56 78 give 0x12345678.
std::uint32_t BigEndian32(std::span<const std::uint8_t, 4> b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The exception text goes in as an argument, not as the format, so a percent sign in it is not
// taken for a verb.
errors::Error Fault(const std::exception& e) { return errors::Errorf("%v", std::string_view(e.what())); }

// The key and value of a dump block.
std::pair<std::string, std::string> Block(std::string key, std::string value) {
  return {std::move(key), std::move(value)};
}

}  // namespace

// The id is built on the first call and copied out afterwards. value() relies on NewTerminalID
// accepting these eight bytes.
codec::TerminalID BasicMessage::ErrorTerminalID() {
  static const codec::TerminalID id = [] {
    const std::uint8_t zz[layout::kTerminalIDSize] = {'Z', 'Z', 0, 0, 0, 0, 0, 0};
    return codec::NewTerminalID(zz).value();
  }();
  return id;
}

std::chrono::sys_seconds BasicMessage::Now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Types, sizes and versions each grow by one entry per call, while tags grow only when one is
// given: if records 0 and 1 have none and record 2 has one, the resize to 3 fills the first two
// with empty strings. Sizes and counts are not limited here; Encode refuses what the layout cannot
// carry.
void BasicMessage::AddReceiptData(std::uint8_t type, std::string_view transient_tag, std::uint16_t transient_version,
                                  std::span<const std::uint8_t> data) {
  types_.push_back(type);
  sizes_.push_back(data.size());
  if (!transient_tag.empty()) {
    transient_tags_.resize(sizes_.size());
    transient_tags_.back() = transient_tag;
  }
  transient_versions_.push_back(transient_version);
  datas_.insert(datas_.end(), data.begin(), data.end());
}

// Sizes 3, 5 and 2 put record 2 at offset 8. The index is not checked here, so callers test
// HasRecord first. The cost grows with i.
std::size_t BasicMessage::DataOffset(int i) const {
  return std::accumulate(sizes_.begin(), sizes_.begin() + i, std::size_t{0});
}

// The size is compared with what remains after the offset, instead of adding the two, so the test
// cannot wrap around.
std::span<const std::uint8_t> BasicMessage::ReceiptData(int i) const {
  if (!HasRecord(i)) return {};
  const std::size_t off = DataOffset(i);
  const std::size_t n = sizes_[static_cast<std::size_t>(i)];
  // A message whose reading stopped before the data has sizes but no bytes.
  if (off > datas_.size() || n > datas_.size() - off) return {};
  return std::span<const std::uint8_t>(datas_).subspan(off, n);
}

std::uint8_t BasicMessage::ReceiptType(int i) const { return HasRecord(i) ? types_[static_cast<std::size_t>(i)] : 0; }

// A negative i becomes a huge k, but HasRecord is tested first and rejects it. The second test is
// needed because the tag list may be shorter than the record list.
std::string_view BasicMessage::TransientTag(int i) const {
  const auto k = static_cast<std::size_t>(i);
  return HasRecord(i) && k < transient_tags_.size() ? std::string_view(transient_tags_[k]) : std::string_view();
}

std::uint16_t BasicMessage::TransientVersion(int i) const {
  return HasRecord(i) ? transient_versions_[static_cast<std::size_t>(i)] : 0;
}

// The data is kept at full length here and cut in Encode: after setting 300 bytes,
// ServerMessageData() still gives 300 while the wire carries 255.
void BasicMessage::SetServerMessage(std::uint8_t type, std::span<const std::uint8_t> data) {
  if (!dialect_->server_message) return;
  server_type_ = type;
  server_data_.assign(data.begin(), data.end());
}

// Exceptions thrown by the writer itself are caught here as well, since Encode calls it.
errors::Result<> BasicMessage::Write(codec::Writer& w) {
  try {
    return Encode(w);
  } catch (const std::exception& e) {
    return Fault(e);
  } catch (...) {
    return errors::Errorf("unexpected fault while writing a message");
  }
}

errors::Result<> BasicMessage::Encode(codec::Writer& w) {
  const Dialect& d = *dialect_;
  // The annotated dump is made only where the log shows it.
  dump_desc_.reset();
  // A null pointer means no dump for the rest of the call, so a change of log level halfway has no
  // effect. The dump starts without bytes because the finished buffer is added at the end.
  codec::DumpDesc* dump = DumpLevel() ? &dump_desc_.emplace(d.dump_title, std::span<const std::uint8_t>()) : nullptr;

  if (terminal_id_.IsEmpty()) return errors::Errorf("message has no terminal id");
  if (!local_time_) return errors::Errorf("message has no local time");
  const std::size_t n = sizes_.size();
  // The count field is one byte, so 256 records would go out as a count of 0.
  if (n > layout::kMaxRecords) return errors::Errorf("too many receipts %v, limit %v", n, layout::kMaxRecords);
  for (std::size_t i = 0; i < n; ++i) {
    // The size field has two bytes, so 65536 would go out as 0.
    if (sizes_[i] > layout::kMaxRecordSize) {
      return errors::Errorf("receipt %v size %v, limit %v", i, sizes_[i], layout::kMaxRecordSize);
    }
    // A size of 0 is refused by every reader of the layout.
    if (sizes_[i] == 0) return errors::Errorf("receipt %v is empty", i);
  }
  // Only a message whose reading failed has sizes without their bytes.
  const std::size_t total = std::accumulate(sizes_.begin(), sizes_.end(), std::size_t{0});
  // With a mismatch the size fields would announce other data than what follows, and a reader
  // would look for the checksum in the wrong place.
  if (total != datas_.size()) {
    return errors::Errorf("receipt data size %v does not match the sizes' sum %v", datas_.size(), total);
  }
  // The length is cut before it is narrowed to its single byte. Otherwise 300 bytes would be
  // announced as 44 and the reader would take the rest for record fields.
  const std::size_t server_len = d.server_message ? std::min(server_data_.size(), layout::kMaxServerMessage) : 0;
  const std::size_t head = d.server_message ? layout::kServerMessageHeadSize + server_len : 0;

  codec::BufferWriter out;
  // The 3 per record are one type byte and two size bytes. Two records of 10 and 20 bytes in
  // format 3 need 24 + 0 + 6 + 30 = 60 bytes.
  out.Bytes.reserve(layout::kFixedSize + head + 3 * n + datas_.size());
  codec::CRC32Writer crc(out);
  int off = 0;
  // Writes one field; its block is described (by `describe`, giving key and value) only for a dump.
  auto put = [&](std::span<const std::uint8_t> b, auto&& describe) {
    // Fields pass through the checksum writer into the buffer, so the order of the put calls below
    // is both the wire order and the checksum order.
    crc.Write(b);
    const int end = off + static_cast<int>(b.size());
    if (dump != nullptr) {
      // Key and value are formatted only on this branch, so a write without a dump skips that
      // work.
      auto [key, value] = describe();
      dump->Add(off, end, std::move(key), std::move(value));
    }
    off = end;
  };
  auto put1 = [&](std::uint8_t v, auto&& describe) { put({&v, 1}, describe); };
  auto put2 = [&](std::size_t v, auto&& describe) {
    // Low byte first: 0x0102 becomes 02 01. The two callers pass the 16-bit sender id and sizes
    // already checked against 65535, so no high bits are lost.
    const std::uint8_t le[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    put(le, describe);
  };

  put1(d.version, [&] { return Block("Version", Sprintf("%02x", d.version)); });
  put2(sender_id_, [&] { return Block("SenderID", Sprintf("%04x", sender_id_)); });
  put(terminal_id_.Bytes(), [&] { return Block("TerminalID", terminal_id_.String()); });
  put(bcd::PackTime(*local_time_), [&] { return Block("LocalTime", timetext::Long(*local_time_)); });
  if (d.server_message) {
    const auto data = std::span<const std::uint8_t>(server_data_).first(server_len);
    put1(server_type_, [&] { return Block("ServerMessageType", std::to_string(server_type_)); });
    put1(static_cast<std::uint8_t>(server_len), [&] { return Block("ServerMessageLen", std::to_string(server_len)); });
    put(data, [&] { return Block("ServerMessageData", Sprintf("%x", data)); });
  }
  put1(static_cast<std::uint8_t>(n), [&] { return Block("ReceiptCount", std::to_string(n)); });
  for (std::size_t i = 0; i < n; ++i) {
    // The layout goes column by column, hence two loops: first the types of the whole batch, then
    // the sizes.
    put1(types_[i], [&] { return Block(Sprintf("ReceiptType of %v", i), std::to_string(types_[i])); });
  }
  for (std::size_t i = 0; i < n; ++i) {
    put2(sizes_[i], [&] { return Block(Sprintf("ReceiptSize of %v", i), std::to_string(sizes_[i])); });
  }
  // The buffer already holds the records back to back in index order, so it goes out in one piece.
  put(datas_, [] { return Block("ReceiptData", ""); });
  // The checksum goes straight to the buffer, past the checksum writer, so that it does not become
  // part of its own sum.
  const auto sum = crc.Sum();
  out.Write(sum);
  if (dump != nullptr) {
    dump->Add(off, off + static_cast<int>(sum.size()), "CRC32", Sprintf("%08x", crc.Sum32()));
    dump->Write(out.Bytes);
  }
  auto [written, err] = w.Write(out.Bytes);
  if (!err.IsNil()) return err;
  // Catches a writer that takes fewer bytes than given without reporting an error.
  if (written != out.Bytes.size()) {
    return errors::Errorf("short write of %v bytes, %v written", out.Bytes.size(), written);
  }
  crc32val_.assign(sum.begin(), sum.end());
  return {};
}

// After an exception the count is 0, even if fields had already been taken from the stream.
codec::IOResult BasicMessage::ReadFrom(codec::Reader& r, int max_size, int max_records) {
  try {
    return Read(r, max_size, max_records);
  } catch (const std::exception& e) {
    return {0, Fault(e)};
  } catch (...) {
    return {0, errors::Errorf("unexpected fault while reading a message")};
  }
}

// Fields are stored in the message as they arrive, so an early return leaves the earlier ones
// filled in and the later ones as they were.
codec::IOResult BasicMessage::Read(codec::Reader& r, int max_size, int max_records) {
  const Dialect& d = *dialect_;
  // The caller has already taken this byte from the stream, but the checksum covers it and the
  // dump shows it, so both are started with the dialect's value.
  const std::uint8_t version = d.version;
  // The annotated dump (its bytes and blocks) is made only where the log shows it.
  codec::DumpDesc* dump =
      DumpLevel() ? &dump_desc_.emplace(d.dump_title, std::span<const std::uint8_t>(&version, 1)) : nullptr;
  // The tee sits beneath the checksum reader, so the dump also gets the stored checksum, which is
  // later read from src directly.
  std::optional<DumpTee> tee;
  if (dump != nullptr) tee.emplace(r, *dump);
  codec::Reader& src = tee ? static_cast<codec::Reader&>(*tee) : r;
  codec::CRC32Reader crc(src, {&version, 1});
  std::size_t count = 0;
  // Offsets count the version byte and the returned count does not, so off starts one ahead of
  // count.
  int off = 1;
  if (dump != nullptr) dump->Add(0, 1, "Version", Sprintf("%02x", version));

  // A stream failure, with the field's context where the format asks for it.
  auto failed = [&](errors::Error err, std::string_view context, auto... args) -> codec::IOResult {
    if (d.read_contexts) err = errors::Errorsf(err, context, args...);
    return {count, std::move(err)};
  };
  // Counts a field read in full; for a dump, records its block (key and value by `describe`).
  auto accept = [&](std::size_t size, auto&& describe) {
    // Called after a field has been read without error, so a field cut off by the end of the
    // stream adds nothing to the count.
    count += size;
    if (dump != nullptr) {
      auto [key, value] = describe();
      dump->Add(off, off + static_cast<int>(size), std::move(key), std::move(value));
    }
    off += static_cast<int>(size);
  };

  if (auto res = crc.BinaryRead(std::endian::little, sender_id_); !res) {
    return failed(res.error(), "failed to read sender id");
  }
  accept(layout::kSenderIDSize, [&] { return Block("SenderID", Sprintf("%04x", sender_id_)); });

  std::array<std::uint8_t, layout::kTerminalIDSize> tid{};
  if (auto res = crc.Read(tid); !res.second.IsNil()) return failed(res.second, "failed to read terminal id");
  auto id = codec::NewTerminalID(tid);
  // The bytes were read in full but accept has not run, so they are added by hand: a bad id
  // returns 2 + 8 = 10. A bad local time below returns 18 in the same way.
  if (!id) return {count + tid.size(), errors::Errorsf(id.error(), "failed to read terminal id value")};
  terminal_id_ = *id;
  accept(tid.size(), [&] { return Block("TerminalID", terminal_id_.String()); });

  std::array<std::uint8_t, layout::kLocalTimeSize> packed{};
  if (auto res = crc.Read(packed); !res.second.IsNil()) return failed(res.second, "failed to read local time");
  auto t = bcd::UnpackTime(packed);
  if (!t) return {count + packed.size(), errors::Errorsf(t.error(), "failed to read local time value")};
  local_time_ = *t;
  accept(packed.size(), [&] { return Block("LocalTime", timetext::Long(*t)); });

  std::uint8_t byte = 0;
  if (d.server_message) {
    if (auto res = crc.Read({&byte, 1}); !res.second.IsNil()) {
      return failed(res.second, "failed to read server message type");
    }
    server_type_ = byte;
    // The describe function runs inside accept, before byte is reused for the length and later for
    // the record count.
    accept(1, [&] { return Block("ServerMessageType", std::to_string(byte)); });
    if (auto res = crc.Read({&byte, 1}); !res.second.IsNil()) {
      return failed(res.second, "failed to read server message size");
    }
    accept(1, [&] { return Block("ServerMessageSize", std::to_string(byte)); });
    // One length byte bounds this at 255, so taking the memory before the data arrives costs
    // little. A length of 0 leaves the list empty and adds no data block to the dump.
    server_data_.assign(byte, 0);
    if (byte > 0) {
      if (auto res = crc.Read(server_data_); !res.second.IsNil()) {
        return failed(res.second, "failed to read server message data");
      }
      accept(server_data_.size(), [] { return Block("ServerMessageData", ""); });
    }
  }

  if (auto res = crc.Read({&byte, 1}); !res.second.IsNil()) return failed(res.second, "failed to read receipt count");
  const std::size_t n = byte;
  accept(1, [&] { return Block("ReceiptCount", std::to_string(n)); });
  // The per-record lists take their final length together, so the accessors stay within bounds
  // even if reading stops right after this; types and sizes not yet read show as 0.
  types_.assign(n, 0);
  sizes_.assign(n, 0);
  transient_tags_.clear();  // all empty
  transient_versions_.assign(n, 0);

  if (n > 0) {
    if (auto res = crc.Read(types_); !res.second.IsNil()) return failed(res.second, "failed to read receipt type");
    for (std::size_t i = 0; i < n; ++i) {
      accept(1, [&] { return Block(Sprintf("ReceiptType of %v", i), std::to_string(types_[i])); });
    }

    // off stands still during the two loops below, and the blocks are placed from this base. In
    // format 3 with three records the types end at 23, the size blocks begin at 23, 25 and 27, and
    // off then moves to 29.
    const int sizes_off = off;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t size = 0;
      if (auto res = crc.BinaryRead(std::endian::little, size); !res) {
        return failed(res.error(), "failed to read receipt size %v", i);
      }
      sizes_[i] = size;
      // Counted here rather than through accept, because the dump blocks are added in the next
      // loop, after the sizes have been read.
      count += layout::kRecordSizeSize;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (sizes_[i] == 0) return {count, errors::Errorf("bad size value %v", sizes_[i])};
      if (dump == nullptr) continue;
      const int begin = sizes_off + static_cast<int>(i * layout::kRecordSizeSize);
      dump->Add(begin, begin + static_cast<int>(layout::kRecordSizeSize), Sprintf("Size of %v", i),
                std::to_string(sizes_[i]));
    }
    off = sizes_off + static_cast<int>(n * layout::kRecordSizeSize);

    const std::size_t total = std::accumulate(sizes_.begin(), sizes_.end(), std::size_t{0});
    // The sign is tested before the cast, as a negative cap would otherwise turn into a huge one.
    if (max_size > 0 && total > static_cast<std::size_t>(max_size)) {
      return {count, errors::Errorf("too big message data size %v, limit %v", total, max_size)};
    }
    // The count is refused from the header: the data is never read, nor taken memory for.
    if (max_records > 0 && n > static_cast<std::size_t>(max_records)) {
      return {count, errors::Errorsf(ErrTooManyRecords(), "%v records, %v or fewer expected", n, max_records)};
    }
    // In steps: the data held follows the bytes received, not the sizes announced.
    datas_.clear();
    if (auto res = ReadAppend(crc, total, datas_); !res.second.IsNil()) {
      return failed(res.second, "failed to read receipt data");
    }
    accept(total, [] { return Block("ReceiptData", ""); });
  }

  std::array<std::uint8_t, layout::kCRC32Size> got{};
  // Read from src, not through crc, so that the received checksum stays out of the sum it is
  // compared with.
  if (auto res = codec::ReadFull(src, got); !res.second.IsNil()) return failed(res.second, "failed to read crc32");
  crc32val_.assign(got.begin(), got.end());
  const std::uint32_t received = BigEndian32(got);
  accept(got.size(), [&] { return Block("CRC32", Sprintf("%08x", received)); });
  if (received != crc.Sum32()) {
    return {count, errors::Errorf("got crc32 %08x but calculated crc32 %08x", received, crc.Sum32())};
  }
  return {count, errors::Error()};
}

std::string BasicMessage::String() const {
  const Dialect& d = *dialect_;
  std::string s =
      Sprintf("Version: %v\nSenderID: %04x\nTerminalID: %v\n", d.version, sender_id_, terminal_id_.String());
  if (local_time_) s += Sprintf("LocalTime: %v\n", timetext::DateTime(*local_time_));
  // A server message with a type but no data gets no line.
  if (d.server_message && !server_data_.empty()) {
    s += Sprintf("ServerMessage  : %04x (%03v)%x\n", server_data_.size(), server_type_, server_data_);
  }
  for (int i = 0; i < ReceiptCount(); ++i) {
    // A record whose bytes were not received still gets its line, with its size and type and no
    // bytes after them.
    s += Sprintf(d.record_line, i, sizes_[static_cast<std::size_t>(i)], types_[static_cast<std::size_t>(i)],
                 ReceiptData(i));
  }
  s += Sprintf("CRC32: %x\n", crc32val_);
  return s;
}

// %q quotes the text and ignores the flags, and other verbs than q, s and v write nothing. With
// both plus and sharp set, the header comes first and the whole dump after it.
void BasicMessage::Format(format::State& st, char verb) const {
  switch (verb) {
    case 'q':
      st.Write(format::Quote(String()));
      return;
    case 's':
    case 'v': {
      st.Write(String());
      // A negative width counts as no indent, since the cast would make it an enormous length.
      const std::string indent(static_cast<std::size_t>(std::max(st.width, 0)), ' ');
      if (st.plus) st.Write(DumpHeader(indent));
      if (st.sharp) st.Write(Dump(indent));
      return;
    }
    default:
      return;
  }
}

std::string BasicMessage::DumpHeader(std::string_view indent) const {
  return dump_desc_ ? dump_desc_->DumpHeader(indent) : std::string(indent);
}

std::string BasicMessage::Dump(std::string_view indent) const {
  return dump_desc_ ? dump_desc_->Dump(indent) : std::string(indent);
}

}  // namespace orvane::gw::message::message3
