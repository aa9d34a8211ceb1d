/*
 * Drives Message6Handler from both ends, with a device on a connected socket and a fake API
 * service on an in-process bus, and checks what the two ends see. Most tests build a FakeAPI, give
 * it a reply, pass its bus to the handler through Handler6 and call Exchange, which returns the
 * close reason and the bytes the device read. The reply must be set before the exchange, because
 * the fake reads it without its lock while it serves the request. Builds with AddressSanitizer
 * also measure the peak of allocated memory.
 */
#include "orvane/gw/handler/message6.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <atomic>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/gw/handler/testkit_test.h"
#include "orvane/gw/message/message6/message6.h"

namespace orvane::gw::handler {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator hooks (its allocator_interface.h, which g++ does not install).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
// The free hook gets just a pointer, so the size to subtract has to be asked for here.
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace {

namespace logtest = ::orvane::common::lib::logger::logtest;
namespace logger = ::orvane::common::lib::logger;
namespace m6 = ::orvane::gw::message::message6;

// The handler shares ownership of the fake's bus and keeps its default writeTimeout. With the
// default cap of 0 the ordinary frames of these tests are not refused for their size.
Message6Handler Handler6(const FakeAPI& api, bool allow_test_id = false, int cap = 0) {
  Message6Handler h;
  h.buz = api.Bus();
  h.messageProcessDeadline = 5s;
  h.AllowTestTerminalID = allow_test_id;
  h.maxMessageSize = cap;
  return h;
}

// A frame with its last checksum byte changed.
Bytes Tampered(Bytes f) {
  // XOR with 1 changes the byte whatever its value, so the checksum cannot match while the length
  // and the TLV body stay as they were.
  f.back() ^= 0x01;
  return f;
}

// The expected bytes are literals, so a mistake shared by the frame builder and the handler cannot
// hide. For 101: version 06, tag 8B, length 08, then 81 06 holding 01 01 65 (0x65 is 101) and 02
// 01 00, then the four checksum bytes.
TEST(GwHandlerMessage6, StatusOnlyFramesByteForByte) {
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {101, "06 8B 08 81 06 01 01 65 02 01 00 52 B2 FC 24"}, {100, "06 8B 08 81 06 01 01 64 02 01 00 8F F7 56 9C"},
      {103, "06 8B 08 81 06 01 01 67 02 01 00 ED D5 DF A5"}, {104, "06 8B 08 81 06 01 01 68 02 01 00 02 91 04 89"},
      {11, "06 8B 08 81 06 01 01 0B 02 01 00 1C 30 C6 DC"},  {102, "06 8B 08 81 06 01 01 66 02 01 00 30 90 75 1D"},
  };
  FakeAPI api;
  const Message6Handler h = Handler6(api);
  for (const auto& [code, want] : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    {
      netio::FdStream s(sv[0]);
      // The 15 bytes fit in the socket's buffer, so one thread can write first and read
      // afterwards.
      h.writeStatusCode(code, s);
      ::close(sv[0]);
    }
    // The buffer is larger than the 15 bytes expected, so surplus bytes would show up in the
    // comparison.
    Bytes got(64);
    const ssize_t n = ::read(sv[1], got.data(), got.size());
    ::close(sv[1]);
    // A failed read gives -1, which must not become a huge unsigned size.
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(got, Hex(want)) << int(code);
    // Ties the StatusFrame helper to the literal bytes, since the other tests rely on the helper
    // alone.
    EXPECT_EQ(got, StatusFrame(6, code)) << int(code);
  }
}

// Every refusal and every failure after the checks: the answer, the close reason, the metric
// label, the "ip.stats" message and the log line.
TEST(GwHandlerMessage6, FailureTable) {
  // One row is one exchange: the device's frame and the API's behaviour go in, the remaining
  // fields are what must come out.
  struct Case {
    std::string name;
    Bytes frame;
    FakeAPI::Mode mode = FakeAPI::Mode::Answer;
    std::string error_text;    // the API's "error" header
    bool allow_test_id = false;
    int cap = 0;
    std::optional<std::uint8_t> status;  // the status-only answer; none: closed without answer
    std::string reason;
    std::string label;                   // "" when nothing is counted
    std::optional<Headers> stats;        // none: no "ip.stats"
    std::string log;                     // a line that starts so
  };
  const Bytes ok = Request(6, 1);
  // Tag 03 is unknown in the request and 05 in a file, which gives the paths 8a.03 and 8f.05: a
  // path names the direct parent, not the whole way from the root. The known tags are valid, so
  // nothing else can cause the refusal.
  const Bytes foreign = Frame(6, 0x8A, [](tlv::Builder& b) {
    b.Add(0x01, kTerminalID).Add(0x02, kLocalTime).Add(0x03, Bytes{1});
    const std::uint8_t one[] = {1};
    b.Open(0x8F).Add(0x01, one).Add(0x02, one).Add(0x05, one).Close();
  });
  const Bytes no_time = Frame(6, 0x8A, [](tlv::Builder& b) { b.Add(0x01, kTerminalID); });
  // The element announces five bytes but one follows. Its value starts at offset 2, so its last
  // byte would be at 2 + 5 - 1 = 6, the offset in the expected error, in a body of length 3. The
  // frame around it is well formed and its checksum matches.
  const Bytes bad_body = Frame(6, 0x8A, [](tlv::Builder& b) { b.Raw(Hex("01 05 00")); });
  const Bytes bad_tid = Frame(6, 0x8A, [](tlv::Builder& b) { b.Add(0x01, Bytes{'U', 'Z', 1}).Add(0x02, kLocalTime); });
  // A well-formed frame with a response's tag, so that the tag check is what refuses it.
  const Bytes response_back = Frame(6, 0x8B, [](tlv::Builder& b) { b.Open(0x81).Close(); });
  // The wording of the API's error decides the close reason: this text ends in "-reject", while
  // "no processor" further down ends in "-error".
  const std::string lock = "UZ123456789012 is locked, reason code: 2";
  const Headers none;
  // Builds the exact header map. HeadersOf leaves out headers without values, so comparing whole
  // maps also proves that no "error" or "terminal-id" was sent where none is listed. The address
  // is empty because a socket pair has none.
  auto stats = [](std::string closed_by, std::string key = "", std::string value = "") {
    Headers h{{"ip-addr", {""}}, {"closed-by", {std::move(closed_by)}}};
    if (!key.empty()) h[key] = {std::move(value)};
    return h;
  };
  // The rows follow the handler's checks and then the failures on the bus side. In "too big" the
  // length 80 89 7A carries seven bits a byte, lowest first: 0 + 9 * 128 + 122 * 16384 =
  // 2,000,000, over the cap of 65,536, and no value needs to follow. "cut short" loses the four
  // checksum bytes and two bytes of the value. The rows with 64 and 65 files stand on both sides
  // of the file limit.
  const std::vector<Case> cases = {
      {"crc", Tampered(ok), {}, "", false, 0, 103, "message6-decode-error", "bad message crc32",
       stats("message6-decode-error", "error", "bad message crc32"), "trace: read error socket"},
      {"only version byte", {6}, {}, "", false, 0, 101, "message6-decode-error", "",
       stats("message6-decode-error", "error", "EOF"), "warning: failed decode message6 from"},
      {"cut short", Bytes(ok.begin(), ok.end() - 6), {}, "", false, 0, 101, "message6-decode-error", "",
       stats("message6-decode-error", "error", "unexpected EOF"), "warning: failed decode message6 from"},
      {"too big", Hex("06 8A 80 89 7A"), {}, "", false, 64 * 1024, 102, "message6-decode-error", "too big message",
       stats("message6-decode-error", "error", "too big tlv data size"), "trace: read error socket"},
      {"response sent back", response_back, {}, "", false, 0, 100, "message6-bad-syntax", "bad message syntax",
       stats("message6-bad-syntax"), ""},
      {"bad tlv body", bad_body, {}, "", false, 0, 101, "message6-bad-tlv-body", "failed to decode tlv request",
       stats("message6-bad-tlv-body", "error", "buf offset 6 is out of buf length 3 on level 1"),
       "trace: failed to decode tlv request from socket"},
      {"bad terminal id", bad_tid, {}, "", false, 0, 101, "message6-request-bad-tlv", "failed to decode tlv request",
       stats("message6-request-bad-tlv", "error", "bad terminal id value size 3, it should be 8"),
       "trace: failed to decode request from socket"},
      {"foreign tags", foreign, {}, "", false, 0, 100, "message6-request-unrecognized-tlv-tag",
       "found unrecognized tlv tag oid",
       stats("message6-request-unrecognized-tlv-tag", "error",
             "found unrecognized tlv tag oid (8a.03,8f.05) in the request from socket "),
       "trace: found unrecognized tlv tag oid (8a.03,8f.05)"},
      {"no local time", no_time, {}, "", false, 0, 101, "message6-request-invalid", "failed to validate tlv request",
       stats("message6-request-invalid", "error", "bad message tlv syntax"),
       "trace: failed to validate request from socket"},
      {"65 files", Request(6, 65), {}, "", false, 0, 104, "message6-request-too-many-files", "too many files",
       stats("message6-request-too-many-files", "terminal-id", "UZ123456789012"), ""},
      {"64 files", Request(6, 64), {}, "", false, 0, 0, "normal", "", stats("normal", "terminal-id", "UZ123456789012"),
       ""},
      {"test terminal id", Request(6, 1, kTestTerminalIDBytes), {}, "", false, 0, 11,
       "message6-request-test-terminalid", "test terminal id was used",
       stats("message6-request-test-terminalid", "terminal-id", "ZZ000000000000"), ""},
      {"test terminal id allowed", Request(6, 1, kTestTerminalIDBytes), {}, "", true, 0, 0, "normal", "",
       stats("normal", "terminal-id", "ZZ000000000000"), ""},
      {"no api", ok, FakeAPI::Mode::Absent, "", false, 0, std::nullopt, "message6-request-send-error",
       "failed to send request", std::nullopt, "warning: failed to send message6 request from"},
      {"locked", ok, FakeAPI::Mode::ErrorHeader, lock, false, 0, std::nullopt, "message6-request-process-reject",
       "rejected to process request", std::nullopt, "warning: failed to process message6 request from"},
      {"api error", ok, FakeAPI::Mode::ErrorHeader, "no processor", false, 0, std::nullopt,
       "message6-request-process-error", "failed to process request", std::nullopt,
       "warning: failed to process message6 request from"},
      {"reply not bson", ok, FakeAPI::Mode::Garbage, "", false, 0, std::nullopt, "message6-reponse-bson-error",
       "failed to unmarshal bson response", std::nullopt, "warning: failed to unmarshal message6 response bson from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before the exchange, or the lines logged during it would be missed.
    logtest::Lines logs;
    FakeAPI api(c.mode);
    api.SetErrorText(c.error_text);
    // Status 0, reason 0 and no notice make a success frame equal to StatusFrame(6, 0), so
    // accepted requests share the check on c.status with the refusals.
    api.SetReply(bus::Response{bus::StatusInfo{0, 0, ""}, {}});
    // The counter keeps its value from one case to the next, so the growth is checked and not the
    // total.
    const double before = c.label.empty() ? 0 : ReadMessageErrorCount().Value({c.label});

    const Outcome out = Exchange(Handler6(api, c.allow_test_id, c.cap), c.frame);

    EXPECT_EQ(out.Reason, c.reason);
    if (c.status) {
      EXPECT_EQ(out.Answer, StatusFrame(6, *c.status));
    } else {
      EXPECT_TRUE(out.Answer.empty());
    }
    if (!c.label.empty()) {
      EXPECT_EQ(ReadMessageErrorCount().Value({c.label}), before + 1);
    }
    // Stats waits for the bus's handler threads to end, so an empty list means that nothing was
    // published and not that it is still on its way.
    const auto seen = api.Stats();
    if (c.stats) {
      // Stops the test here on a wrong count, as the next line indexes the list.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], *c.stats);
    } else {
      EXPECT_TRUE(seen.empty());
    }
    if (!c.log.empty()) {
      EXPECT_GE(logs.Count(c.log), 1u) << logs.Text();
    }
    // The request reaches the bus only when it passed every check.
    const bool forwarded = c.reason == "normal" || c.mode != FakeAPI::Mode::Answer;
    // The conditional applies to the whole && expression. In Absent mode the request passes the
    // checks but has no subscriber, so the fake records none.
    EXPECT_EQ(api.Requests().size(), forwarded && c.mode != FakeAPI::Mode::Absent ? 1u : 0u);
  }
}

// Follows one request and its reply through both conversions, from device bytes to bus record and
// from bus record to device bytes.
TEST(GwHandlerMessage6, RequestReachesTheBusAsTheDeviceSentIt) {
  FakeAPI api;
  bus::Response reply;
  reply.StatusInfo = bus::StatusInfo{0, 3, "ok"};
  // One acknowledgement with every field filled and one with a status alone, to show which fields
  // disappear from the answer when empty.
  reply.AckFiles = {{0, {1, 2}, {3}, {9}}, {1, {}, {}, {}}};
  api.SetReply(reply);
  const Bytes frame = Frame(6, 0x8A, [](tlv::Builder& b) {
    b.Add(0x01, kTerminalID).Add(0x02, kLocalTime);
    b.Open(0x81).Add(0x01, std::string_view("pos")).Close();
    const std::uint8_t t[] = {3}, v[] = {2}, c[] = {7};
    // 0F before 03 on the wire; written anew in the fixed order.
    b.Open(0x8F).Add(0x01, t).Add(0x02, v).Add(0x0F, Bytes{0xEE}).Add(0x03, Bytes{0xA1}).Add(0x0E, c).Close();
    b.Open(0x8F).Add(0x01, t).Add(0x02, v).Close();
  });

  const Outcome out = Exchange(Handler6(api), frame);
  EXPECT_EQ(out.Reason, "normal");

  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Subject, "message6.request");
  ASSERT_EQ(seen[0].Head.count("id"), 1u);
  EXPECT_EQ(seen[0].Head.at("id")[0].size(), 36u);
  EXPECT_EQ(seen[0].Head.at("client-tcp-addr"), std::vector<std::string>{""});  // a socket pair has no address
  const bus::Request& r = seen[0].Request;
  EXPECT_EQ(r.Version, 6);
  // The first two bytes are kept as letters and the other six are written as hex digits, so eight
  // bytes become 14 characters.
  EXPECT_EQ(r.TerminalID, "UZ123456789012");
  ASSERT_TRUE(r.LocalTime.has_value());
  ASSERT_TRUE(r.SenderInfo.has_value());
  // The request carried just the first sender field; the absent ones arrive as empty strings.
  EXPECT_EQ(*r.SenderInfo, (bus::SenderInfo{"pos", "", ""}));
  ASSERT_EQ(r.Files.size(), 2u);
  EXPECT_EQ(r.Files[0].Type, bus::FileType::ShortReceipt);
  EXPECT_EQ(r.Files[0].Header, Bytes{0xA1});
  EXPECT_EQ(r.Files[0].Tag, Bytes{0xEE});
  EXPECT_EQ(r.Files[0].CryptoParamSet, 7);
  // Rewritten as 01, 02, 03, 0E, 0F although 0F came before 03. The file had no 04, so none is
  // written, and the enclosing 8F is dropped.
  EXPECT_EQ(r.Files[0].TlvEncodedFile, Hex("01 01 03 02 01 02 03 01 A1 0E 01 07 0F 01 EE"));
  // Absent optional fields leave no element behind, not even an empty one.
  EXPECT_EQ(r.Files[1].TlvEncodedFile, Hex("01 01 03 02 01 02"));

  // The reply, framed: status info, then the acknowledgements in their order.
  EXPECT_EQ(out.Answer, Frame(6, 0x8B, [](tlv::Builder& b) {
              // Length 0A is 3 + 3 + 4: status 0, reason 3 and the two letters of "ok".
              b.Raw(Hex("81 0A 01 01 00 02 01 03 03 02 6F 6B"));
              // Length 0D is 3 + 4 + 3 + 3, for the status and the three byte fields.
              b.Raw(Hex("8E 0D 01 01 00 02 02 01 02 03 01 03 0F 01 09"));
              // The second acknowledgement has empty byte fields, so its status stands alone.
              b.Raw(Hex("8E 03 01 01 01"));
            }));
}

// The values go to standard output and not to the log, and this depends on the log level, so the
// same exchange runs once at trace and once at debug.
TEST(GwHandlerMessage6, TraceLevelPrintsTheRequestLeaves) {
  FakeAPI api;
  api.SetReply(bus::Response{bus::StatusInfo{}, {}});
  for (const bool trace : {true, false}) {
    logtest::Lines logs(trace ? logger::TraceLevel : logger::DebugLevel);
    testing::internal::CaptureStdout();
    const Outcome out = Exchange(Handler6(api), Request(6, 1));
    // Ends the capture, which must happen before the next pass starts another one.
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.Reason, "normal");
    if (trace) {
      // The terminal id is printed as raw bytes in hex: 'U' and 'Z' are 55 and 5a.
      EXPECT_NE(printed.find("8a.01 = 555a123456789012\n8a.02 = 2025030554090052\n"), std::string::npos) << printed;
      // The body of file 0 is its index followed by AA. Unlike the list of unknown tags, this path
      // runs from the root.
      EXPECT_NE(printed.find("8a.8f.04 = 00aa\n"), std::string::npos) << printed;
      EXPECT_EQ(logs.Count("trace: tlv request struct values list from socket"), 1u);
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

// Leaves out parts of the reply in turn. A missing status info writes no 81 element, an empty list
// no 8E, and a reply with neither still gets a frame, with an empty value.
TEST(GwHandlerMessage6, ResponseShapes) {
  struct Case {
    std::string name;
    bus::Response reply;
    std::string body;  // the answer's TLV value
  };
  const std::vector<Case> cases = {
      {"no status info", {std::nullopt, {{2, {}, {}, {}}}}, "8E 03 01 01 02"},
      {"no acknowledgements", {bus::StatusInfo{5, 1, ""}, {}}, "81 06 01 01 05 02 01 01"},
      {"nothing", {std::nullopt, {}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    api.SetReply(c.reply);
    const Outcome out = Exchange(Handler6(api), Request(6, 1));
    EXPECT_EQ(out.Reason, "normal");
    EXPECT_EQ(out.Answer, Frame(6, 0x8B, [&](tlv::Builder& b) { b.Raw(Hex(c.body)); }));
  }
}

// An empty slot in the API's acknowledgement list (a null entry) reaches the device as a failed
// acknowledgement, so that the device keeps that file; the other entries are kept as they are.
TEST(GwHandlerMessage6, NullAcknowledgementIsWrittenAsFailed) {
  // Built by hand because the null entry has to be in the raw BSON. The inner document and the
  // array are closed in reverse order of opening, before their parent is used again.
  bson_t* doc = bson_new();
  BSON_APPEND_NULL(doc, "statusinfo");
  bson_t list, ack;
  BSON_APPEND_ARRAY_BEGIN(doc, "ackfiles", &list);
  BSON_APPEND_DOCUMENT_BEGIN(&list, "0", &ack);
  BSON_APPEND_INT32(&ack, "status", 0);
  BSON_APPEND_BINARY(&ack, "body", BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>("\x07"), 1);
  bson_append_document_end(&list, &ack);
  BSON_APPEND_NULL(&list, "1");
  bson_append_array_end(doc, &list);
  // Copies the bytes, since bson_get_data points into memory that bson_destroy releases.
  const Bytes raw(bson_get_data(doc), bson_get_data(doc) + doc->len);
  bson_destroy(doc);

  FakeAPI api(FakeAPI::Mode::Raw);
  api.SetRawBody(raw);
  const Outcome out = Exchange(Handler6(api), Request(6, 2));
  EXPECT_EQ(out.Reason, "normal");
  // Entry 0 keeps its status 0 and body 07; the null entry becomes status 2. The null status info
  // writes nothing.
  EXPECT_EQ(out.Answer, Frame(6, 0x8B, [](tlv::Builder& b) { b.Raw(Hex("8E 06 01 01 00 03 01 07 8E 03 01 01 02")); }));
}

// Needs real TCP for a peer address. The API request carries the device's full address, "ip.stats"
// just the IP part.
TEST(GwHandlerMessage6, DeviceAddressOverTCP) {
  FakeAPI api;
  api.SetReply(bus::Response{bus::StatusInfo{0, 0, ""}, {}});
  std::string device;
  const Outcome out = ExchangeTCP(Handler6(api), Request(6, 1), device);
  EXPECT_EQ(out.Reason, "normal");
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Head.at("client-tcp-addr"), std::vector<std::string>{device});
  const auto stats = api.Stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].at("ip-addr"), std::vector<std::string>{"127.0.0.1"});
}

#if defined(__SANITIZE_ADDRESS__)
// The most bytes the process held allocated at once, beyond what it held when counting began,
// seen through the allocator's hooks (installed once; idle unless counting).
class AllocationPeak {
 public:
  // The static local installs the hooks once per process, however many objects are made. Counting
  // is switched on last, after the counters are cleared. The counters are static, so two objects
  // must not count at the same time.
  AllocationPeak() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&Malloc, &Free) != 0;
    EXPECT_TRUE(installed);
    now_ = 0;
    peak_ = 0;
    on_ = true;
  }
  ~AllocationPeak() { on_ = false; }
  long long Peak() const { return peak_; }

 private:
  // Runs inside the allocator on whichever thread allocates, so it must not allocate itself; it
  // touches atomics alone.
  static void Malloc(const volatile void*, std::size_t n) {
    if (!on_) return;
    const long long v = now_ += static_cast<long long>(n);
    long long p = peak_;
    // Raises the peak without a lock. A failed exchange reloads p: if v is 150 and another thread
    // has just stored 180, the loop ends and 180 stays.
    while (v > p && !peak_.compare_exchange_weak(p, v)) {
    }
  }
  static void Free(const volatile void* ptr) {
    // Blocks from before counting are subtracted too, so now_ can fall below zero; it is a change
    // against the start, not a total.
    if (on_ && ptr != nullptr) now_ -= static_cast<long long>(__sanitizer_get_allocated_size(ptr));
  }
  static inline std::atomic<bool> on_{false};
  static inline std::atomic<long long> now_{0};
  static inline std::atomic<long long> peak_{0};
};
#endif

// A 2 MiB frame of the smallest elements there are (two bytes each) costs the gateway a small
// multiple of its bytes, whatever the elements: the frame's value as it arrives, checked and
// decoded in place; a request of too many files keeps none; the one text the answer must carry
// (every unknown path, six bytes per element) is the largest part.
TEST(GwHandlerMessage6, TinyElementsCostAboutTheirBytes) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "counts the bytes allocated through AddressSanitizer's allocator hooks";
#else
  struct Case {
    std::string name;
    bool valid_head;  // a terminal id and a local time first
    std::uint8_t tag;
    long long bound;  // in frame sizes
    std::string reason;
  };
  // The first row repeats an empty terminal id, which has the wrong size. An unknown tag turns two
  // bytes into six bytes of path text, about three frame sizes for the text alone, hence the
  // higher bound.
  const std::vector<Case> cases = {
      {"no terminal id", false, 0x01, 2, "message6-request-bad-tlv"},
      {"empty files", true, 0x8F, 2, "message6-request-too-many-files"},
      {"unknown tags", true, 0x05, 7, "message6-request-unrecognized-tlv-tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before counting starts, so the frame itself is not in the peak. The filling stops just
    // below 2,097,151, the largest length the field can hold.
    const Bytes frame = Frame(6, 0x8A, [&](tlv::Builder& b) {
      if (c.valid_head) b.Add(0x01, kTerminalID).Add(0x02, kLocalTime);
      Bytes tiny;
      while (b.Bytes().size() + tiny.size() + 2 <= 2097151 - 8) tiny.insert(tiny.end(), {c.tag, 0x00});
      b.Raw(tiny);
    });
    ASSERT_GT(frame.size(), 2000000u);
    Message6Handler h;
    h.buz = service::NewLocalBus();  // nobody listens: nothing is kept on the bus's side
    h.messageProcessDeadline = 5s;
    long long peak = 0;
    Outcome out;
    {
      // The inner scope ends the counting before the checks below allocate. Both ends of the
      // exchange are counted, the device's answer buffer included.
      AllocationPeak count;
      out = Exchange(h, frame);
      peak = count.Peak();
    }
    EXPECT_EQ(out.Reason, c.reason);
    EXPECT_LE(peak, c.bound * static_cast<long long>(frame.size())) << peak << " bytes at most held at once";
  }
#endif
}

// A silent, slow or non-reading device never holds the handler beyond its deadlines.
TEST(GwHandlerMessage6, HostilePeersAreBounded) {
  logtest::Lines logs;
  {
    SCOPED_TRACE("announces 2 MB and sends nothing more");
    FakeAPI api;
    ExchangeOptions o;
    o.ReadTimeout = 200ms;
    // With the sending side left open the handler sees no end of stream, so it is the read
    // deadline that must end the wait.
    o.Shutdown = false;
    const auto start = std::chrono::steady_clock::now();
    // FF FF 7F is the largest length: 127 + 127 * 128 + 127 * 16384 = 2,097,151.
    const Outcome out = Exchange(Handler6(api), Hex("06 8A FF FF 7F"), o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(out.Reason, "message6-decode-error");
    // The expired read deadline does not stop the answer, which is written under its own timeout.
    EXPECT_EQ(out.Answer, StatusFrame(6, 101));
  }
  {
    SCOPED_TRACE("never reads a large answer");
    FakeAPI api;
    bus::Response big;
    big.StatusInfo = bus::StatusInfo{};
    // 1,500,000 bytes of bodies, meant to outgrow the socket's buffers so that the write blocks,
    // yet still below the largest frame length.
    for (int i = 0; i < 15; ++i) big.AckFiles.push_back({0, {}, Bytes(100000, 0x55), {}});
    api.SetReply(big);
    Message6Handler h = Handler6(api);
    h.writeTimeout = 200ms;
    ExchangeOptions o;
    o.DeviceReads = false;
    const auto start = std::chrono::steady_clock::now();
    const double before = ReadMessageErrorCount().Value({"failed to write message6 response"});
    const Outcome out = Exchange(h, Request(6, 1), o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(out.Reason, "message6-reponse-write-error");
    EXPECT_EQ(ReadMessageErrorCount().Value({"failed to write message6 response"}), before + 1);
    EXPECT_GE(logs.Count("warning: failed to message6 message6 response to"), 1u);
    // "ip.stats" "normal" went out before the write.
    const auto stats = api.Stats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].at("closed-by"), std::vector<std::string>{"normal"});
  }
  {
    SCOPED_TRACE("sends the version byte and closes");
    FakeAPI api;
    ExchangeOptions o;
    // The handler meets the end of the stream because the device has closed, so its 101 answer has
    // nobody left to read it and the write fails.
    o.CloseAfterSend = true;
    const Outcome out = Exchange(Handler6(api), {6}, o);
    EXPECT_EQ(out.Reason, "message6-decode-error");
    EXPECT_GE(logs.Count("warning: write error socket"), 1u) << logs.Text();
  }
}

}  // namespace
}  // namespace orvane::gw::handler
