// The format-3 and format-4 connection handlers over socket pairs and loopback TCP, against a
// legacy API service on the in-process bus. Device messages are built here byte by byte from the
// layout, with a CRC-32C of our own; answers are read back with the formats' readers.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>

#include "orvane/bus/bus/reqrep.h"
#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/gw/handler/message3.h"
#include "orvane/gw/handler/message4.h"
#include "orvane/gw/handler/testkit_test.h"
#include "orvane/gw/message/message3/message3.h"
#include "orvane/gw/message/message4/message4.h"

namespace orvane::gw::handler {
namespace {

namespace logtest = ::orvane::common::lib::logger::logtest;
namespace m3 = ::orvane::gw::message::message3;
namespace m4 = ::orvane::gw::message::message4;
using ::orvane::common::lib::format::Sprintf;

using Ordered = std::vector<std::pair<std::string, std::string>>;

// ---- a bus that shows header order ----

// One message as it left a handler: subject, headers in the order added, body.
struct Sent {
  std::string Subject;
  // Keeps repeated keys and the order of the AddHeader calls, which the tests compare as a whole.
  Ordered Head;
  Bytes Body;
  // True when the message left through Call, false when it left through Send.
  bool Call = false;
};

// Shared by the bus and the messages it makes. Messages hold it by shared pointer, so one that
// outlives its bus can still record. `mu` guards `sent`.
struct SentLog {
  std::mutex mu;
  std::vector<Sent> sent;
};

// Wraps a message of the inner bus: calls are forwarded, and headers are also noted in `head_`.
// Nothing reaches the log until Call or Send, so a message that is made and then dropped leaves no
// trace there.
class RecordingMessage : public pubsub::Message {
 public:
  RecordingMessage(pubsub::MessagePtr inner, std::shared_ptr<SentLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  // Returns the wrapper, not what the inner message returns. Otherwise the second header of a
  // chained call would go straight to the inner message and be absent from `head_`, and a chained
  // Send would go unrecorded.
  pubsub::Message& AddHeader(std::string_view key, std::string_view value) override {
    head_.emplace_back(key, value);
    inner_->AddHeader(key, value);
    return *this;
  }
  // Records before the inner call, so a request is in the log even when nobody serves it or the
  // deadline passes. FailureTable needs this for the "no legacy API" row, which expects one
  // recorded call and no served request.
  errors::Result<pubsub::MessagePtr> Call(std::chrono::milliseconds timeout) override {
    Record(true);
    return inner_->Call(timeout);
  }
  const std::vector<std::uint8_t>& GetBody() const override { return inner_->GetBody(); }
  std::string GetHeader(std::string_view key) const override { return inner_->GetHeader(key); }
  std::vector<std::string> GetHeaders(std::string_view key) const override { return inner_->GetHeaders(key); }
  std::string GetSubject() const override { return inner_->GetSubject(); }
  pubsub::SubscriptionPtr GetSubscription() const override { return inner_->GetSubscription(); }
  errors::Result<void> Respond(const pubsub::MessagePtr& reply) override { return inner_->Respond(reply); }
  errors::Result<void> Send() override {
    Record(false);
    return inner_->Send();
  }
  // As with AddHeader, the wrapper is returned so that a chained Send or Call still passes through
  // Record.
  pubsub::Message& SetBody(std::vector<std::uint8_t> body) override {
    inner_->SetBody(std::move(body));
    return *this;
  }

 private:
  // Takes a copy of subject, headers and body as they stand at this moment; changes made to the
  // message afterwards do not show in the log.
  void Record(bool call) {
    std::lock_guard l(log_->mu);
    log_->sent.push_back({inner_->GetSubject(), head_, inner_->GetBody(), call});
  }
  pubsub::MessagePtr inner_;
  std::shared_ptr<SentLog> log_;
  Ordered head_;
};

// The in-process bus, recording every message made through it as it leaves (the in-process bus
// itself keeps headers by key, so their order is seen here).
class RecordingBus : public pubsub::Bus {
 public:
  explicit RecordingBus(std::shared_ptr<pubsub::Bus> inner) : inner_(std::move(inner)) {}
  // Only messages made here are recorded. The fake API makes its replies on the inner bus, so they
  // stay out of the log.
  pubsub::MessagePtr Message(std::string_view subject) override {
    return std::make_shared<RecordingMessage>(inner_->Message(subject), log_);
  }
  // Subscriptions go to the inner bus unchanged, so a subscriber is handed that bus's messages and
  // its answers are not recorded.
  errors::Result<pubsub::SubscriptionPtr> QueueSubscribe(std::string_view subject, std::string_view queue,
                                                         pubsub::Handler handler) override {
    return inner_->QueueSubscribe(subject, queue, std::move(handler));
  }
  errors::Result<pubsub::SubscriptionPtr> Subscribe(std::string_view subject, pubsub::Handler handler) override {
    return inner_->Subscribe(subject, std::move(handler));
  }
  // The messages sent or called whose subject starts with `prefix`.
  std::vector<Sent> Get(std::string_view prefix) const {
    // The matches are copied under the lock, so the caller may go through them while other
    // messages are still being recorded.
    std::lock_guard l(log_->mu);
    std::vector<Sent> out;
    for (const Sent& s : log_->sent) {
      if (s.Subject.starts_with(prefix)) out.push_back(s);
    }
    return out;
  }

 private:
  std::shared_ptr<pubsub::Bus> inner_;
  std::shared_ptr<SentLog> log_ = std::make_shared<SentLog>();
};

// ---- the legacy API service ----

// One acknowledgement per entry, for the device's terminal id, as the legacy API answers.
bus::LegacyMessage AckEach(const bus::LegacyMessage& req) {
  bus::LegacyMessage r;
  r.Version = req.Version;
  r.TerminalID = req.TerminalID;
  for (std::size_t i = 0; i < req.Files.size(); ++i) {
    // Sets the top bit of the entry's type and puts its index in the data: an entry of type 1 at
    // index 0 comes back as type 0x81 with data AC 00. The index keeps the acknowledgements of a
    // 128-entry message distinct.
    r.Files.push_back({static_cast<std::uint8_t>(0x80 | req.Files[i].Type), {0xAC, static_cast<std::uint8_t>(i)}});
  }
  return r;
}

// Serves both formats' request subjects on the inner bus, while the handlers under test get the
// recording bus around it. A test can thus compare what a handler sent with what the service
// decoded.
class FakeLegacyAPI {
 public:
  // Answer replies through `reply_`; ErrorHeader answers with an error of text `error_`; Garbage
  // sends raw bytes; Absent never subscribes; Slow sleeps and then answers as usual. Answer has to
  // stay first: the table's rows write `{}` for the mode, which gives the enumerator of value 0.
  enum class Mode { Answer, ErrorHeader, Garbage, Absent, Slow };

  explicit FakeLegacyAPI(Mode mode = Mode::Answer)
      : local_(service::NewLocalBus()), bus_(std::make_shared<RecordingBus>(local_)), mode_(mode) {
    // With no subscriber on the request subjects, a handler's call finds nobody to serve it.
    if (mode != Mode::Absent) {
      for (std::string_view subject : {"message3.request", "message4.request"}) {
        EXPECT_TRUE(local_->Subscribe(subject, [this](const pubsub::MessagePtr& m) { Serve(m); }).has_value());
      }
    }
    // Gives the handlers' reports a subscriber that ignores them; the tests read the reports from
    // the recording bus instead.
    for (std::string_view subject : {"ip.stats", "error.>"}) {
      EXPECT_TRUE(local_->Subscribe(subject, [](const pubsub::MessagePtr&) {}).has_value());
    }
  }
  // The subscriptions call back into this object, and in Slow mode the service may still be asleep
  // when the handler has given up. The wait comes before the members are destroyed.
  ~FakeLegacyAPI() { EXPECT_TRUE(local_->Wait(5s)); }

  std::shared_ptr<RecordingBus> Bus() const { return bus_; }
  // Neither setter takes the lock, and Serve reads both values without it, so call them before the
  // exchange starts.
  void SetReply(std::function<bus::LegacyMessage(const bus::LegacyMessage&)> f) { reply_ = std::move(f); }
  void SetErrorText(std::string t) { error_ = std::move(t); }

  // The requests the service decoded, with their subjects.
  std::vector<std::pair<std::string, bus::LegacyMessage>> Requests() {
    // Lets deliveries still under way finish first, so the copy does not miss a request whose
    // handler has already returned.
    EXPECT_TRUE(local_->Wait(5s));
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  // Runs for a request of either format. The request is stored before the mode is looked at, so
  // those that end in an error, garbage or a late reply still count as having reached the service.
  void Serve(const pubsub::MessagePtr& m) {
    if (auto req = bus::Unmarshal<bus::LegacyMessage>(m->GetBody())) {
      std::lock_guard l(mu_);
      requests_.emplace_back(m->GetSubject(), *req);
    } else {
      // No mode expects an undecodable request, so one fails the running test on the spot.
      ADD_FAILURE() << req.error().Text();
    }
    if (mode_ == Mode::Garbage) {
      auto reply = local_->Message("");
      // Three bytes cannot be a BSON document, which needs at least five: a four-byte length and a
      // closing zero. The reply is sent directly because bus::Answer would encode a proper one.
      reply->SetBody({1, 2, 3});
      (void)m->Respond(reply);
      return;
    }
    // Outlasts the 100 ms deadline of the table's row but stays far below the 5 s that Make sets,
    // so only a handler with a lowered deadline times out.
    if (mode_ == Mode::Slow) std::this_thread::sleep_for(400ms);
    bus::Answer<bus::LegacyMessage, bus::LegacyMessage>(
        *local_, m, [this](const bus::LegacyMessage& req) -> errors::Result<bus::LegacyMessage> {
          // The text matters: two table rows differ only in it, and the one saying the drive is
          // locked expects a reject while the other expects a process error.
          if (mode_ == Mode::ErrorHeader) return errors::Error(error_);
          return reply_(req);
        });
  }

  // Declared before `bus_`, since members are initialised in declaration order and the recording
  // bus is built from this pointer.
  std::shared_ptr<service::localBus> local_;
  std::shared_ptr<RecordingBus> bus_;
  Mode mode_;
  std::function<bus::LegacyMessage(const bus::LegacyMessage&)> reply_ = AckEach;
  std::string error_;
  // Guards `requests_` only.
  std::mutex mu_;
  std::vector<std::pair<std::string, bus::LegacyMessage>> requests_;
};

// ---- device messages, byte by byte ----

// CRC-32C, bit by bit: the oracle for the handlers' and the codec's checksums.
std::uint32_t Castagnoli(std::span<const std::uint8_t> b) {
  // Starts from all ones and inverts at the end, so empty input gives 0.
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t x : b) {
    crc ^= x;
    // `0u - (crc & 1)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is mixed in only for a set bit. The polynomial is in its bit-reversed form, which goes with
    // shifting to the right.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78 & (0u - (crc & 1)));
  }
  return ~crc;
}

// The text of kTerminalID, which Wire sends unless told otherwise: two letters and twelve digits.
const std::string kDeviceID = "UZ123456789012";

// A device message in wire order: version, sender id, terminal id, local time, in format 4 the
// server message's type, length and text, then the entry count, all types, all sizes, all data and
// the checksum. The defaults make a valid format-3 message with no entries.
struct Wire {
  std::uint8_t version = 3;
  std::uint16_t sender = 0x0102;
  Bytes tid = kTerminalID;
  Bytes time = kLocalTime;
  std::uint8_t server_type = 9;  // format 4 only
  Bytes server = {'h', 'i'};
  std::vector<std::pair<std::uint8_t, Bytes>> entries;
  // When set it also decides the entry count, so a header can announce 255 entries while `entries`
  // is empty.
  std::optional<std::vector<std::uint16_t>> sizes;  // declared in place of the real ones
  // Ends the message after the sizes: neither data nor checksum follows.
  bool stop_after_sizes = false;

  Bytes Encode() const {
    // The sender id goes low byte first: 0x0102 is sent as 02 01.
    Bytes b = {version, static_cast<std::uint8_t>(sender), static_cast<std::uint8_t>(sender >> 8)};
    b.insert(b.end(), tid.begin(), tid.end());
    b.insert(b.end(), time.begin(), time.end());
    // Format 3 has no place for a server message, so `server_type` and `server` are ignored there.
    // In format 4 the length is one byte, which limits the text to 255 bytes.
    if (version == 4) {
      b.push_back(server_type);
      b.push_back(static_cast<std::uint8_t>(server.size()));
      b.insert(b.end(), server.begin(), server.end());
    }
    const std::size_t n = sizes ? sizes->size() : entries.size();
    b.push_back(static_cast<std::uint8_t>(n));
    // Announced entries that do not exist get type 1.
    for (std::size_t i = 0; i < n; ++i) b.push_back(i < entries.size() ? entries[i].first : 1);
    for (std::size_t i = 0; i < n; ++i) {
      // Sizes are two bytes, low byte first: 1000, or 0x03E8, is sent as E8 03. A real entry must
      // therefore stay within 65,535 bytes.
      const std::size_t s = sizes ? (*sizes)[i] : entries[i].second.size();
      b.push_back(static_cast<std::uint8_t>(s));
      b.push_back(static_cast<std::uint8_t>(s >> 8));
    }
    if (stop_after_sizes) return b;
    for (const auto& e : entries) b.insert(b.end(), e.second.begin(), e.second.end());
    // Covers the message from the version byte on, so it has to be computed after everything else
    // is in place.
    const std::uint32_t c = Castagnoli(b);
    // The checksum goes high byte first, unlike the sender id and the sizes. Tampered and
    // CRCErrorText depend on this order.
    for (int k = 24; k >= 0; k -= 8) b.push_back(static_cast<std::uint8_t>(c >> k));
    return b;
  }
};

// Builds a valid message of `n` small entries whose types run 1, 2, 3, 1 and so on: entry 0 is
// type 1 with data 00 AA, entry 1 is type 2 with data 01 AA. With `n` 0 it gives a bare message
// for tests that fill in entries or sizes themselves.
Wire Entries(std::uint8_t version, int n, const Bytes& tid = kTerminalID) {
  Wire w;
  w.version = version;
  w.tid = tid;
  for (int i = 0; i < n; ++i) {
    w.entries.push_back({static_cast<std::uint8_t>(1 + i % 3), {static_cast<std::uint8_t>(i), 0xAA}});
  }
  return w;
}

// ---- answers ----

struct Answer {
  // ReplyConversion builds these by position, so the order of the fields matters.
  std::uint8_t Version = 0;
  std::uint16_t SenderID = 0;
  std::string TerminalID;
  std::uint8_t ServerType = 0;
  Bytes Server;
  std::vector<std::pair<std::uint8_t, Bytes>> Entries;
};

// The one message the device read, checked against the layout and its checksum.
Answer Decode(const Bytes& a) {
  Answer out;
  // 24 bytes is a format-3 message without entries, the shortest there is. Returning here also
  // keeps the `e - 4` below from wrapping around on a shorter answer.
  if (a.size() < 24) {
    ADD_FAILURE() << "no whole answer: " << a.size() << " bytes";
    return out;
  }
  const std::size_t e = a.size();
  EXPECT_EQ(Castagnoli(std::span<const std::uint8_t>(a).first(e - 4)),
            std::uint32_t{a[e - 4]} << 24 | std::uint32_t{a[e - 3]} << 16 | std::uint32_t{a[e - 2]} << 8 | a[e - 1]);
  // The formats' readers start after the version byte, which selects the reader further down.
  codec::BytesReader r(std::span<const std::uint8_t>(a).subspan(1));
  // Both readers return their own message type, so the common part works on the base class.
  auto take = [&](message::Message& m, std::size_t n, const errors::Error& err) {
    EXPECT_TRUE(err.IsNil()) << err.Text();
    // The reader must have used all bytes after the version byte; a second message or stray bytes
    // behind the first would fail here.
    EXPECT_EQ(n, a.size() - 1);
    out.Version = m.Version();
    out.SenderID = m.SenderID();
    out.TerminalID = m.TerminalID().String();
    out.ServerType = m.ServerMessageType();
    out.Server.assign(m.ServerMessageData().begin(), m.ServerMessageData().end());
    for (int i = 0; i < m.ReceiptCount(); ++i) {
      out.Entries.push_back({m.ReceiptType(i), Bytes(m.ReceiptData(i).begin(), m.ReceiptData(i).end())});
    }
  };
  if (a[0] == 3) {
    auto [m, n, err] = m3::ReadMessage(r, 0);
    take(m, n, err);
  } else if (a[0] == 4) {
    auto [m, n, err] = m4::ReadMessage(r, 0);
    take(m, n, err);
  } else {
    ADD_FAILURE() << "version " << int(a[0]);
  }
  return out;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The handler's own error message with `text`, as the device of format `version` sees it.
void ExpectErrorMessage(std::uint8_t version, const Bytes& answer, std::string_view text) {
  // Decode has already checked the checksum and that nothing trails the message; what remains is
  // the content, which the two formats carry differently.
  const Answer a = Decode(answer);
  EXPECT_EQ(a.Version, version);
  EXPECT_EQ(a.SenderID, 0);
  EXPECT_EQ(a.TerminalID, "ZZ000000000000");
  if (version == 3) {
    // Format 3 has room for 16 bytes of text in an entry of type 255. Longer text is cut and
    // shorter text is filled with zeros: "EOF" becomes three letters and 13 zero bytes.
    Bytes cut = B(text.substr(0, 16));
    cut.resize(16);
    EXPECT_EQ(a.Entries, (std::vector<std::pair<std::uint8_t, Bytes>>{{255, cut}}));
    // 24 fixed bytes, 3 for the entry's type and size, and 16 of data: 43 whatever the text.
    EXPECT_EQ(answer.size(), 24u + 3 + 16);
  } else {
    EXPECT_EQ(a.ServerType, 127);
    EXPECT_EQ(a.Server, B(text));
    EXPECT_TRUE(a.Entries.empty());
    // Format 4 has two fixed bytes more than format 3, the type and length of the server message,
    // and then carries the text whole.
    EXPECT_EQ(answer.size(), 26u + text.size());
  }
}

// `s` with every '#' replaced by the format's digit.
std::string Fmt(std::string s, std::uint8_t version) {
  for (char& c : s) {
    if (c == '#') c = static_cast<char>('0' + version);
  }
  return s;
}

// The record most tests start from: the recording bus, a process deadline the fake API meets in
// its Slow mode too, and a message cap of 0, under which ALargestBatchIsTaken gets more than 2 MiB
// through.
template <class H>
H Make(const FakeLegacyAPI& api, bool allow_test_id = false, int cap = 0) {
  H h;
  h.buz = api.Bus();
  h.messageProcessDeadline = 5s;
  h.AllowTestTerminalID = allow_test_id;
  h.maxMessageSize = cap;
  return h;
}

// Runs one exchange with the handler of the given format. `tune` is applied after Make, so it can
// override what Make has set.
Outcome Serve(std::uint8_t version, const FakeLegacyAPI& api, const Bytes& in, const ExchangeOptions& o = {},
            std::function<void(HandlerRecord&)> tune = {}) {
  if (version == 3) {
    auto h = Make<Message3Handler>(api);
    if (tune) tune(h);
    return Exchange(h, in, o);
  }
  auto h = Make<Message4Handler>(api);
  if (tune) tune(h);
  return Exchange(h, in, o);
}

// The read error expected for a message passed through Tampered. Flipping the lowest bit of the
// last byte changes the received checksum to `calc ^ 1`, because the checksum's low byte is sent
// last; the calculated one stays the same.
std::string CRCErrorText(Wire w) {
  const Bytes b = w.Encode();
  const std::uint32_t calc = Castagnoli(std::span<const std::uint8_t>(b).first(b.size() - 4));
  return Sprintf("got crc32 %08x but calculated crc32 %08x", calc ^ 1, calc);
}

// Changes the checksum only, so the message still parses up to its end. CRCErrorText has to match
// the bit flipped here.
Bytes Tampered(Bytes b) {
  b.back() ^= 1;
  return b;
}

// The table samples all of these around each run, so a failure counted under a wrong label shows
// up as well as one not counted.
const std::vector<std::string> kLabels = {
    "too many files", "test terminal id was used", "failed to marshal bson request", "failed to send request",
    "failed to process request", "rejected to process request", "failed to unmarshal bson response",
    "failed to write message3 response", "failed to write message4 response",
};

// Every failure row of both formats, and the two ways through: what the device reads, the error
// report, "ip.stats" with its headers in order, the counter, the close reason and the log lines.
TEST(GwHandlerLegacy, FailureTable) {
  using Mode = FakeLegacyAPI::Mode;
  // One scenario, run for both formats. The two-element arrays hold format 3 first and format 4
  // second, and '#' in a string stands for the format's digit. Rows are filled by position, so a
  // new field belongs at the end, or all rows must change.
  struct Row {
    std::string name;
    std::function<Bytes(std::uint8_t)> in;
    Mode mode = Mode::Answer;
    std::string api_error;
    std::function<void(HandlerRecord&)> tune;
    ExchangeOptions opts;
    // No value means the handler must not write an error message of its own.
    std::array<std::optional<std::string>, 2> error_message;  // formats 3, 4: the error message's text
    // An empty text means the message was read; this also decides whether an error report is
    // expected and whether the handling time is counted.
    std::array<std::string, 2> read_error;                    // the read's error: reported, in "ip.stats"
    std::string reason;
    std::string label;
    std::array<std::string, 2> closed_by;  // "ip.stats" "closed-by"; "" when none goes out
    // Looked at only when the message was read, since a read error is reported without a terminal
    // id.
    std::string terminal_id = kDeviceID;
    // Log lines that must appear; when empty, the run must log no warning at all.
    std::vector<std::string> logs;
    // Whether the service gets to decode the request, whatever becomes of the reply.
    bool forwarded = false;
    std::function<bus::LegacyMessage(const bus::LegacyMessage&)> reply;  // else one acknowledgement per entry
  };
  const auto one = [](std::uint8_t v) { return Entries(v, 1).Encode(); };
  // Computed from the same two-entry message that the "checksum" row tampers with, so the two must
  // change together.
  const std::array<std::string, 2> crc = {CRCErrorText(Entries(3, 2)), CRCErrorText(Entries(4, 2))};
  const auto same = [](std::string s) { return std::array<std::string, 2>{s, s}; };
  const auto both = [](std::string s) { return std::array<std::optional<std::string>, 2>{s, s}; };
  const std::vector<std::string> decode_logs = {"trace: read error socket ", "warning: failed decode message# from "};
  // The device keeps its side open without sending more, so a handler waiting for further bytes
  // would not be released by an end of stream.
  ExchangeOptions silent;
  silent.Shutdown = false;
  ExchangeOptions unread;
  unread.DeviceReads = false;
  std::vector<Row> rows = {
      {"only the version byte", [](std::uint8_t v) { return Bytes{v}; }, {}, "", {}, {}, both("EOF"), same("EOF"),
       "message#-decode-error", "", same("message#-decode-error"), "", decode_logs},
      {"cut short in the data",
       [](std::uint8_t v) {
         // The message ends in four data bytes and four of checksum. Dropping five leaves three
         // data bytes, so the stream ends inside the data and the error is "unexpected EOF" and
         // not the "EOF" of the row above.
         auto b = Entries(v, 2).Encode();
         b.resize(b.size() - 5);
         return b;
       },
       {}, "", {}, {}, both("unexpected EOF"), same("unexpected EOF"), "message#-decode-error", "",
       same("message#-decode-error"), "", decode_logs},
      {"checksum", [](std::uint8_t v) { return Tampered(Entries(v, 2).Encode()); }, {}, "", {}, {},
       {crc[0], crc[1]}, crc, "message#-decode-error", "", same("message#-decode-error"), "", decode_logs},
      {"entry of size 0",
       [](std::uint8_t v) { auto w = Entries(v, 1); w.entries[0].second.clear(); return w.Encode(); }, {}, "", {}, {},
       both("bad size value 0"), same("bad size value 0"), "message#-decode-error", "",
       same("message#-decode-error"), "", decode_logs},
      {"sizes over the cap, data never sent",
       [](std::uint8_t v) {
         // Two entries of 1000 bytes make 2000, over the row's cap of 1024. No data follows and
         // the device stays connected, so the refusal can only come from the sizes.
         auto w = Entries(v, 2);
         w.sizes = {1000, 1000};
         w.stop_after_sizes = true;
         return w.Encode();
       },
       {}, "", [](HandlerRecord& h) { h.maxMessageSize = 1024; }, silent,
       both("too big message data size 2000, limit 1024"), same("too big message data size 2000, limit 1024"),
       "message#-decode-error", "", same("message#-decode-error"), "", decode_logs},
      {"bad terminal id",
       [](std::uint8_t v) { return Entries(v, 1, {'U', 'z', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12}).Encode(); }, {}, "",
       {}, {}, both("bad terminal id value 557a123456789012"), same("bad terminal id value 557a123456789012"),
       "message#-decode-error", "", same("message#-decode-error"), "", decode_logs},
      {"129 entries", [](std::uint8_t v) { return Entries(v, 129).Encode(); }, {}, "", {}, {},
       both("Data count must be less or equal 128"), {}, "message#-too-many-files", "too many files",
       same("message#-too-many-files")},
      {"128 entries", [](std::uint8_t v) { return Entries(v, 128).Encode(); }, {}, "", {}, {}, {}, {}, "normal", "",
       same("normal"), kDeviceID, {}, true},
      {"test terminal id", [](std::uint8_t v) { return Entries(v, 1, kTestTerminalIDBytes).Encode(); }, {}, "", {}, {},
       {std::nullopt, "Fiscal Drive is TEST version and will not accept receipt files"}, {}, "message#-test-terminalid",
       "test terminal id was used", same("message#-test-terminalid"), "ZZ000000000000"},
      {"test terminal id allowed", [](std::uint8_t v) { return Entries(v, 1, kTestTerminalIDBytes).Encode(); }, {}, "",
       [](HandlerRecord& h) { h.AllowTestTerminalID = true; }, {}, {}, {}, "normal", "", same("normal"),
       "ZZ000000000000", {}, true},
      {"no legacy API", one, Mode::Absent, "", {}, {}, {}, {}, "message#-request-send-error", "failed to send request",
       {"", "normal"}, kDeviceID, {"warning: failed to send message# request from "}},
      {"legacy API past the deadline", one, Mode::Slow, "",
       [](HandlerRecord& h) { h.messageProcessDeadline = 100ms; }, {}, {}, {}, "message#-request-send-error",
       "failed to send request", {"", "normal"}, kDeviceID, {"warning: failed to send message# request from "}, true},
      {"drive locked", one, Mode::ErrorHeader, "UZ123456789012 is locked, reason code: 1", {}, {}, {}, {},
       "message#-request-process-reject", "rejected to process request", {"", "normal"}, kDeviceID,
       {"warning: failed to process message# request from "}, true},
      {"legacy API error", one, Mode::ErrorHeader, "drive UZ123456789012 is not registered", {}, {}, {}, {},
       "message#-request-process-error", "failed to process request", {"", "normal"}, kDeviceID,
       {"warning: failed to process message# request from "}, true},
      {"reply not BSON", one, Mode::Garbage, "", {}, {}, {}, {}, "message#-reponse-bson-error",
       "failed to unmarshal bson response", {"", "normal"}, kDeviceID,
       {"warning: failed to unmarshal message# response bson from "}, true},
      {"device never reads a large answer", one, Mode::Answer, "", [](HandlerRecord& h) { h.writeTimeout = 200ms; },
       unread, {}, {}, "message#-reponse-write-error", "failed to write message# response", same("normal"), kDeviceID,
       {"warning: failed to message# message# response to "}, true,
       [](const bus::LegacyMessage& req) {
         // 40 entries of 60,000 bytes make 2.4 MB, meant to be more than the socket buffers while
         // the device does not read, so that the write runs into its 200 ms deadline. The size of
         // one entry still fits the layout's two bytes.
         bus::LegacyMessage r = AckEach(req);
         r.Files.assign(40, {1, Bytes(60000, 0x55)});
         return r;
       }},
      // The layout cannot carry an empty entry: no answer at all, so the device sends its entries again.
      {"reply with an empty acknowledgement", one, Mode::Answer, "", {}, {}, {}, {}, "message#-reponse-write-error",
       "failed to write message# response", same("normal"), kDeviceID,
       {"warning: failed to message# message# response to "}, true,
       [](const bus::LegacyMessage& req) {
         // A valid acknowledgement comes before the empty one, so the row also shows that no part
         // of the answer is written.
         bus::LegacyMessage r = AckEach(req);
         r.Files.push_back({0x81, {}});
         return r;
       }},
  };
  for (const Row& row : rows) {
    for (const std::uint8_t v : {3, 4}) {
      SCOPED_TRACE(row.name + ", format " + std::to_string(v));
      // Turns the format into the index of the row's arrays: 0 for format 3, 1 for format 4.
      const std::size_t f = v - 3;
      logtest::Lines logs;
      // A new service and bus for each run, so the recorded messages and requests start out empty.
      FakeLegacyAPI api(row.mode);
      api.SetErrorText(row.api_error);
      if (row.reply) api.SetReply(row.reply);
      // The metrics outlive a run and carry counts from earlier ones, so only the difference is
      // compared.
      std::map<std::string, double> before;
      for (const auto& l : kLabels) before[l] = ReadMessageErrorCount().Value({l});
      const double reads = MessageReadDuration().Value({});
      const double handled = MethodProcessDuration().Value({Fmt("handle-message#", v)});

      const Outcome out = Serve(v, api, row.in(v), row.opts, row.tune);

      EXPECT_EQ(out.Reason, Fmt(row.reason, v));
      if (row.error_message[f]) {
        ExpectErrorMessage(v, out.Answer, *row.error_message[f]);
      } else if (row.reason == "normal") {
        // The service acknowledges entry by entry; the other rows that end in "normal" send one
        // entry.
        EXPECT_EQ(Decode(out.Answer).Entries.size(), row.name == "128 entries" ? 128u : 1u);
      } else {
        // Past the screening, a failure is not told to the device: it reads nothing before the
        // connection ends.
        EXPECT_TRUE(out.Answer.empty()) << out.Answer.size();
      }

      const auto reports = api.Bus()->Get("error.");
      if (!row.read_error[f].empty()) {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].Subject, Fmt("error.message#.read", v));
        // The address is empty because the exchange runs over a socket pair.
        EXPECT_EQ(reports[0].Head, (Ordered{{"client-tcp-addr", ""}, {"error", row.read_error[f]}}));
        EXPECT_TRUE(reports[0].Body.empty());
      } else {
        EXPECT_TRUE(reports.empty());
      }

      const auto stats = api.Bus()->Get("ip.stats");
      // The formats differ for a failure between request and decoded reply. Format 4 has published
      // "normal" by then, while format 3 does so only after decoding the reply, hence the pairs of
      // "" and "normal" in the table.
      if (row.closed_by[f].empty()) {
        EXPECT_TRUE(stats.empty());
      } else {
        // Exactly one report per connection: a failed write of the answer comes after "normal" and
        // adds no second one.
        ASSERT_EQ(stats.size(), 1u);
        Ordered want = {{"ip-addr", ""}, {"closed-by", Fmt(row.closed_by[f], v)}};
        if (!row.read_error[f].empty()) {
          want.emplace_back("error", row.read_error[f]);
        } else {
          want.emplace_back("terminal-id", row.terminal_id);
        }
        EXPECT_EQ(stats[0].Head, want);
        EXPECT_TRUE(stats[0].Body.empty());
      }

      for (const auto& l : kLabels) {
        // The label is empty for read errors and for the rows that succeed. It matches none of the
        // list, so no counter may move.
        EXPECT_EQ(ReadMessageErrorCount().Value({l}), before[l] + (l == Fmt(row.label, v) ? 1 : 0)) << l;
      }
      // The read is timed before its error is looked at, so a failed read counts too.
      EXPECT_EQ(MessageReadDuration().Value({}), reads + 1);
      // Handling starts to be timed only after a successful read.
      EXPECT_EQ(MethodProcessDuration().Value({Fmt("handle-message#", v)}),
                handled + (row.read_error[f].empty() ? 1 : 0));
      for (const auto& l : row.logs) EXPECT_GE(logs.Count(Fmt(l, v)), 1u) << Fmt(l, v) << "\n" << logs.Text();
      if (row.logs.empty()) {
        EXPECT_TRUE(logs.Get("warning").empty()) << logs.Text();
      }

      const auto requests = api.Requests();
      EXPECT_EQ(requests.size(), row.forwarded ? 1u : 0u);
      const auto calls = api.Bus()->Get(Fmt("message#.request", v));
      // The recording bus notes a call before making it, so the request shows here even when no
      // service is there to get it.
      EXPECT_EQ(calls.size(), row.forwarded || row.mode == Mode::Absent ? 1u : 0u);
    }
  }
}

TEST(GwHandlerLegacy, RequestReachesTheBusAsTheDeviceSentIt) {
  for (const std::uint8_t v : {3, 4}) {
    SCOPED_TRACE(int(v));
    FakeLegacyAPI api;
    Wire w;
    w.version = v;
    w.sender = 0xBEEF;
    w.server = B("device note");  // format 4: not carried
    // The second entry's 300 bytes, 0x012C, need both bytes of the size, and the types include one
    // outside the 1 to 3 that Entries uses.
    w.entries = {{1, {0x01}}, {0x21, Bytes(300, 0x5A)}, {2, {0xFF, 0x00, 0x7F}}};
    std::set<std::string> ids;
    // Sends identical bytes twice, so a difference between the two ids cannot come from the
    // message.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Serve(v, api, w.Encode()).Reason, "normal");
    }
    const auto requests = api.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].first, Fmt("message#.request", v));
    const bus::LegacyMessage& r = requests[0].second;
    EXPECT_EQ(r.Version, v);
    EXPECT_EQ(r.TerminalID, kDeviceID);
    using namespace std::chrono;
    EXPECT_EQ(r.LocalTime, sys_days(2025y / March / 5) + 9h + 0min + 52s);
    EXPECT_EQ(r.SenderID, 0xBEEF);
    // Holds for format 4 too, although that message carried type 9 and a text.
    EXPECT_EQ(r.ServerMessageType, 0);
    EXPECT_TRUE(r.ServerMessageContent.empty());
    ASSERT_EQ(r.Files.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.Files[i], (bus::LegacyFile{w.entries[i].first, w.entries[i].second})) << i;
    }
    const auto calls = api.Bus()->Get(Fmt("message#.request", v));
    ASSERT_EQ(calls.size(), 2u);
    for (const Sent& c : calls) {
      ASSERT_EQ(c.Head.size(), 2u);
      EXPECT_EQ(c.Head[0], (std::pair<std::string, std::string>{"client-tcp-addr", ""}));  // a socket pair has none
      EXPECT_EQ(c.Head[1].first, "id");
      EXPECT_EQ(c.Head[1].second.size(), 36u);
      ids.insert(c.Head[1].second);
    }
    EXPECT_EQ(ids.size(), 2u);  // a fresh id for every connection
  }
}

TEST(GwHandlerLegacy, ReplyConversion) {
  // Longer than the 16 bytes of a format-3 entry, so the cut shows in one format and the whole
  // text in the other.
  const Bytes text69 = B("Fiscal Drive state is unknown in DB and will not accept receipt files");
  ASSERT_EQ(text69.size(), 69u);
  // A reply of the service and the answer expected from it in both formats. The device itself
  // always sends kDeviceID, which tells an id taken from the reply from the fallback.
  struct Case {
    std::string name;
    std::string terminal_id;  // of the reply
    std::uint8_t server_type = 0;
    Bytes server;
    std::vector<bus::LegacyFile> files;
    std::array<Answer, 2> want;  // formats 3, 4
  };
  // The part format 3 keeps: "Fiscal Drive sta".
  Bytes first16(text69.begin(), text69.begin() + 16);
  const std::vector<bus::LegacyFile> acks = {{0x81, {1, 2, 3}}, {0x82, Bytes(70, 9)}};
  const std::vector<std::pair<std::uint8_t, Bytes>> entries = {{0x81, {1, 2, 3}}, {0x82, Bytes(70, 9)}};
  // With a server message, format 3 sends nothing but an error message: the fixed id, and one
  // entry with the server message's type and its cut text, the acknowledgements left out. Format 4
  // carries both. An id that does not parse is replaced by the device's own, while another drive's
  // id is passed on.
  const std::vector<Case> cases = {
      {"server message", kDeviceID, 3, text69, acks,
       {Answer{3, 0, "ZZ000000000000", 0, {}, {{3, first16}}}, Answer{4, 0, kDeviceID, 3, text69, entries}}},
      {"no files, no server message", kDeviceID, 0, {}, {},
       {Answer{3, 0, kDeviceID, 0, {}, {}}, Answer{4, 0, kDeviceID, 0, {}, {}}}},
      {"acknowledgements", kDeviceID, 0, {}, acks,
       {Answer{3, 0, kDeviceID, 0, {}, entries}, Answer{4, 0, kDeviceID, 0, {}, entries}}},
      {"another terminal id, taken as it comes", "AB000000000001", 0, {}, acks,
       {Answer{3, 0, "AB000000000001", 0, {}, entries}, Answer{4, 0, "AB000000000001", 0, {}, entries}}},
      {"terminal id that does not parse", "", 0, {}, acks,
       {Answer{3, 0, kDeviceID, 0, {}, entries}, Answer{4, 0, kDeviceID, 0, {}, entries}}},
  };
  for (const Case& c : cases) {
    for (const std::uint8_t v : {3, 4}) {
      SCOPED_TRACE(c.name + ", format " + std::to_string(v));
      FakeLegacyAPI api;
      // Captures the case and the format by reference; both outlive `api`, which is destroyed at
      // the end of the inner loop's body.
      api.SetReply([&](const bus::LegacyMessage&) {
        bus::LegacyMessage r;
        r.Version = v;
        r.TerminalID = c.terminal_id;
        r.ServerMessageType = c.server_type;
        r.ServerMessageContent = c.server;
        r.Files = c.files;
        return r;
      });
      const Outcome out = Serve(v, api, Entries(v, 2).Encode());
      EXPECT_EQ(out.Reason, "normal");
      const Answer got = Decode(out.Answer);
      const Answer& want = c.want[v - 3];
      EXPECT_EQ(got.Version, want.Version);
      // The device sent sender id 0x0102, so 0 shows that the answer does not echo it.
      EXPECT_EQ(got.SenderID, 0);
      EXPECT_EQ(got.TerminalID, want.TerminalID);
      EXPECT_EQ(got.ServerType, want.ServerType);
      EXPECT_EQ(got.Server, want.Server);
      EXPECT_EQ(got.Entries, want.Entries);
    }
  }
}

TEST(GwHandlerLegacy, ErrorMessagesCarryTheFixedType) {
  FakeLegacyAPI api;
  const std::string test_text = "Fiscal Drive is TEST version and will not accept receipt files";
  ASSERT_EQ(test_text.size(), 62u);
  for (const std::uint8_t v : {3, 4}) {
    // Whatever code is passed in, ExpectErrorMessage wants type 255 in format 3 and 127 in format
    // 4.
    for (const std::uint8_t code : {3, 127, 249}) {
      SCOPED_TRACE(std::to_string(v) + "/" + std::to_string(code));
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      {
        netio::FdStream s(sv[0]);
        if (v == 3) {
          Make<Message3Handler>(api).writeErrorCode(code, test_text, s);
        } else {
          Make<Message4Handler>(api).writeErrorCode(code, test_text, s);
        }
        ::close(sv[0]);
      }
      Bytes got(256);
      // The writing end is closed by now, so the read returns what was written, or 0, and does not
      // block. The longest message is 26 + 62 = 88 bytes and fits the buffer.
      const ssize_t n = ::read(sv[1], got.data(), got.size());
      ::close(sv[1]);
      // A failed read returns -1; treating it as empty makes the check below report a missing
      // answer.
      got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      ExpectErrorMessage(v, got, test_text);
      // Fixed bytes ahead of the time: version, sender id 0, terminal id "ZZ" and six zero bytes.
      ASSERT_GE(got.size(), 11u);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + 11), (Bytes{v, 0, 0, 'Z', 'Z', 0, 0, 0, 0, 0, 0}));
    }
  }
}

// Socket pairs have no address, so only here do the address headers get real values: the request
// carries the device's full TCP address, "ip.stats" the IP alone.
TEST(GwHandlerLegacy, DeviceAddressOverTCP) {
  for (const std::uint8_t v : {3, 4}) {
    SCOPED_TRACE(int(v));
    FakeLegacyAPI api;
    std::string device;
    const Outcome out = v == 3 ? ExchangeTCP(Make<Message3Handler>(api), Entries(v, 1).Encode(), device)
                               : ExchangeTCP(Make<Message4Handler>(api), Entries(v, 1).Encode(), device);
    EXPECT_EQ(out.Reason, "normal");
    const auto calls = api.Bus()->Get(Fmt("message#.request", v));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Head[0], (std::pair<std::string, std::string>{"client-tcp-addr", device}));
    const auto stats = api.Bus()->Get("ip.stats");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].Head, (Ordered{{"ip-addr", "127.0.0.1"}, {"closed-by", "normal"}, {"terminal-id", kDeviceID}}));
  }
}

// A stopping gateway's record no longer admits a message read whole: it is dropped before the
// bus, nothing is written, and the connection ends as when the bus cannot take it.
TEST(GwHandlerLegacy, ARequestNotAdmittedIsDroppedUnsent) {
  for (const std::uint8_t v : {3, 4}) {
    SCOPED_TRACE(int(v));
    FakeLegacyAPI api;
    logtest::Lines logs;
    // The counter is shared by all tests of the process, so the difference is checked and not the
    // value.
    const double unsent0 = ReadMessageErrorCount().Value({"failed to send request"});
    const Outcome out = Serve(v, api, Entries(v, 2).Encode(), {}, [](HandlerRecord& h) {
      h.admit = [](int) { return false; };
    });
    EXPECT_EQ(out.Reason, Fmt("message#-request-send-error", v));
    EXPECT_TRUE(out.Answer.empty());
    EXPECT_TRUE(api.Requests().empty());
    // Not even an attempted call is recorded, in contrast to the table's "no legacy API" row,
    // which ends with the same close reason.
    EXPECT_TRUE(api.Bus()->Get(Fmt("message#.request", v)).empty());
    EXPECT_EQ(ReadMessageErrorCount().Value({"failed to send request"}) - unsent0, 1);
    // Nothing stands between "from " and the colon because a socket pair has no address.
    EXPECT_EQ(logs.Count(Fmt("warning: failed to send message# request from : gateway is stopping", v)), 1u) << logs.Text();
  }
}

// A batch of 128 entries of 16,400 bytes (over 2 MiB) is read whole under the default record
// (no cap of the gateway's own) and sent on.
TEST(GwHandlerLegacy, ALargestBatchIsTaken) {
  for (const std::uint8_t v : {3, 4}) {
    SCOPED_TRACE(int(v));
    FakeLegacyAPI api;
    Wire w = Entries(v, 0);
    // 128 × 16,400 is 2,099,200 bytes, just over the 2,097,152 of 2 MiB. Each entry is filled with
    // its own index, so swapped or overlapping entries would be noticed below.
    for (int i = 0; i < 128; ++i) w.entries.push_back({1, Bytes(16400, static_cast<std::uint8_t>(i))});
    const Outcome out = Serve(v, api, w.Encode());
    EXPECT_EQ(out.Reason, "normal");
    const auto reqs = api.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].second.Files.size(), 128u);
    for (int i = 0; i < 128; ++i) {
      EXPECT_EQ(reqs[0].second.Files[static_cast<std::size_t>(i)].Data, Bytes(16400, static_cast<std::uint8_t>(i)));
    }
  }
}

// A device that announces more entries than a message may carry is refused as soon as its
// header (up to the entry sizes) is in, while it has not sent any data: the refusal of the
// failure table, not a wait for bytes that are never needed.
TEST(GwHandlerLegacy, TooManyEntriesAreRefusedFromTheHeader) {
  for (const std::uint8_t v : {3, 4}) {
    SCOPED_TRACE(int(v));
    FakeLegacyAPI api;
    Wire w = Entries(v, 0);
    // The largest count one byte can hold, each entry with the largest size: more than 16 MB
    // announced and none of it sent.
    w.sizes = std::vector<std::uint16_t>(255, 0xFFFF);
    w.stop_after_sizes = true;
    ExchangeOptions o;
    o.ReadTimeout = 60s;  // far beyond the device's wait for the answer (20 s)
    o.Shutdown = false;   // the device stays connected and silent
    const double before = ReadMessageErrorCount().Value({"too many files"});
    const Outcome out = Serve(v, api, w.Encode(), o);
    EXPECT_EQ(out.Reason, Fmt("message#-too-many-files", v));
    ExpectErrorMessage(v, out.Answer, "Data count must be less or equal 128");
    EXPECT_EQ(ReadMessageErrorCount().Value({"too many files"}), before + 1);
    const auto stats = api.Bus()->Get("ip.stats");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].Head, (Ordered{{"ip-addr", ""}, {"closed-by", Fmt("message#-too-many-files", v)},
                                      {"terminal-id", kDeviceID}}));
    // The refusal is not reported as a read error, though the reader stopped early: the handler
    // clears that error and refuses the message for its count.
    EXPECT_TRUE(api.Bus()->Get("error.").empty());
    EXPECT_TRUE(api.Requests().empty());
  }
}

// A silent or vanishing device never holds the handler beyond the read deadline.
TEST(GwHandlerLegacy, HostilePeersAreBounded) {
  for (const std::uint8_t v : {3, 4}) {
    SCOPED_TRACE(int(v));
    logtest::Lines logs;
    {
      SCOPED_TRACE("announces 128 entries of 64 KiB and goes silent");
      FakeLegacyAPI api;
      Wire w = Entries(v, 0);
      // 128 entries are allowed, so unlike the 255 of the test above they make the handler go on
      // and wait for the data, until the read deadline ends it.
      w.sizes = std::vector<std::uint16_t>(128, 0xFFFF);
      w.stop_after_sizes = true;
      ExchangeOptions o;
      o.ReadTimeout = 200ms;
      o.Shutdown = false;
      const auto start = std::chrono::steady_clock::now();
      const Outcome out = Serve(v, api, w.Encode(), o);
      // Much wider than the 200 ms deadline, to leave room for a slow machine while still catching
      // a handler that hangs.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      EXPECT_EQ(out.Reason, Fmt("message#-decode-error", v));
      ExpectErrorMessage(v, out.Answer, "read: i/o timeout");
      EXPECT_TRUE(api.Requests().empty());
    }
    {
      SCOPED_TRACE("sends the version byte and closes");
      FakeLegacyAPI api;
      ExchangeOptions o;
      o.CloseAfterSend = true;
      // The device is gone before the handler can write its error message. The failed write is
      // only logged: the close reason and the error report are those of the read error.
      const Outcome out = Serve(v, api, {v}, o);
      EXPECT_EQ(out.Reason, Fmt("message#-decode-error", v));
      EXPECT_EQ(api.Bus()->Get(Fmt("error.message#.read", v)).size(), 1u);
      EXPECT_GE(logs.Count("warning: write error socket "), 1u) << logs.Text();
    }
  }
}

}  // namespace
}  // namespace orvane::gw::handler
