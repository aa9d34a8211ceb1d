/*
 * Drives the format-5 handler through a fake API on the bus and runs format 6 beside it where the
 * two should agree or differ. Apart from the status-frame test, each test passes hand-built frames
 * through Exchange and compares the close reason or the bytes written back. Several also check
 * what the fake saw, the error counter and the log. The fake's reply or mode has to be set before
 * the exchange, and its records are read afterwards.
 */
#include "orvane/gw/handler/message5.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/gw/handler/message6.h"
#include "orvane/gw/handler/testkit_test.h"

namespace orvane::gw::handler {
namespace {

namespace logtest = ::orvane::common::lib::logger::logtest;

// Sets only the bus and the deadline, so the other record fields keep their defaults. No admit
// hook is set, and requests still go through without one. The handler uses the fake's bus, so api
// should outlive it.
template <class H>
H Handler(const FakeAPI& api) {
  H h;
  h.buz = api.Bus();
  h.messageProcessDeadline = 5s;
  return h;
}

TEST(GwHandlerMessage5, StatusOnlyFrame) {
  // Pins the test kit's frame builder to literal bytes first, since other tests compare answers
  // with StatusFrame. The byte 65 is 101 in hexadecimal, the code asked for.
  EXPECT_EQ(StatusFrame(5, 101), Hex("05 8B 08 81 06 01 01 65 02 01 00 EE CC 92 96"));
  FakeAPI api;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    netio::FdStream s(sv[0]);
    Handler<Message5Handler>(api).writeStatusCode(101, s);
    ::close(sv[0]);
  }
  // The writing end is closed by now, so read returns 0 and does not block if nothing was written.
  // The buffer is larger than the 15 expected bytes, so that surplus bytes can show up in the
  // comparison.
  Bytes got(64);
  const ssize_t n = ::read(sv[1], got.data(), got.size());
  ::close(sv[1]);
  // A failed read gives -1, which as an unsigned size would be huge. Taking it as 0 makes the
  // comparison below fail cleanly.
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(got, Hex("05 8B 08 81 06 01 01 65 02 01 00 EE CC 92 96"));
}

// A stopping gateway's handler record no longer admits a request read whole: it is dropped
// before the bus, nothing is written, and the connection ends as when the bus cannot take it;
// a record that admits it sends it on. Formats 5 and 6 alike.
TEST(GwHandlerMessage5, ARequestNotAdmittedIsDroppedUnsent) {
  for (const std::uint8_t v : {5, 6}) {
    // Converted to int because a uint8_t would be printed as a character.
    SCOPED_TRACE(int(v));
    const std::string name = v == 5 ? "message5" : "message6";
    for (const bool admitted : {false, true}) {
      SCOPED_TRACE(admitted);
      FakeAPI api;
      bus::Response handled;
      handled.StatusInfo = bus::StatusInfo{};
      handled.AckFiles.push_back(bus::AckFile{});
      api.SetReply(handled);
      logtest::Lines logs;
      // No valid descriptor is negative, so a value of 0 or more afterwards proves that the hook
      // was called with the connection's descriptor.
      int asked = -1;
      // Takes the base record so that one lambda serves both handler types. The hook writes to
      // asked by reference, which is fine because asked outlives the handlers made below.
      auto tune = [&](HandlerRecord& h) {
        h.admit = [&, admitted](int fd) {
          asked = fd;
          return admitted;
        };
      };
      // The counter carries over between rounds: when format 6 runs, format 5 has already added 1.
      // The check therefore uses the difference.
      const double unsent0 = ReadMessageErrorCount().Value({"failed to send request"});
      Outcome out;
      if (v == 5) {
        auto h = Handler<Message5Handler>(api);
        tune(h);
        out = Exchange(h, Request(v, 1));
      } else {
        auto h = Handler<Message6Handler>(api);
        tune(h);
        out = Exchange(h, Request(v, 1));
      }
      EXPECT_GE(asked, 0);
      if (!admitted) {
        EXPECT_EQ(out.Reason, name + "-request-send-error");
        EXPECT_TRUE(out.Answer.empty());
        EXPECT_TRUE(api.Requests().empty());
        EXPECT_TRUE(api.Stats().empty());
        EXPECT_EQ(ReadMessageErrorCount().Value({"failed to send request"}) - unsent0, 1);
        EXPECT_EQ(logs.Count("warning: failed to send " + name + " request from "), 1u) << logs.Text();
        EXPECT_NE(logs.Text().find(": gateway is stopping"), std::string::npos) << logs.Text();
      } else {
        EXPECT_EQ(out.Reason, "normal");
        EXPECT_EQ(api.Requests().size(), 1u);
      }
    }
  }
}

// The checks where format 5 differs from format 6, and the ones it shares.
TEST(GwHandlerMessage5, Refusals) {
  // body writes what goes inside the 8A record. The expected error texts are compared whole and
  // end right after "socket ", so the connection under test must yield an empty remote text.
  struct Case {
    std::string name;
    std::function<void(tlv::Builder&)> body;
    std::uint8_t status;
    std::string reason;
    std::string label;
    std::string error;  // the "ip.stats" error header; "" when none
    std::uint8_t status6;  // format 6 given the same body
  };
  const std::uint8_t one[] = {1};
  // The cases cover three checks in turn: tag paths, decoding of values, and validation of the
  // decoded record. A missing terminal id leaves no path to object to, so only validation catches
  // it, with its own close reason but again status 101.
  const std::vector<Case> cases = {
      {"empty request", [](tlv::Builder&) {}, 100, "message5-request-unrecognized-tlv-tag",
       "found unrecognized tlv tag oid", "found unrecognized tlv tag oid 8a in the request from socket ", 101},
      {"empty sender info",
       [](tlv::Builder& b) { b.Add(0x01, kTerminalID).Add(0x02, kLocalTime).Open(0x81).Close(); }, 100,
       "message5-request-unrecognized-tlv-tag", "found unrecognized tlv tag oid",
       "found unrecognized tlv tag oid 8a.81 in the request from socket ", 0},
      {"file with element 05",
       [&](tlv::Builder& b) {
         b.Add(0x01, kTerminalID).Add(0x02, kLocalTime);
         b.Open(0x8F).Add(0x01, one).Add(0x02, one).Add(0x05, one).Close();
       },
       100, "message5-request-unrecognized-tlv-tag", "found unrecognized tlv tag oid",
       "found unrecognized tlv tag oid 8a.8f.05 in the request from socket ", 100},
      // Known paths only, but a value the record refuses: found by the decoder, after the paths.
      {"file type of two bytes",
       [&](tlv::Builder& b) {
         b.Add(0x01, kTerminalID).Add(0x02, kLocalTime);
         b.Open(0x8F).Add(0x01, Bytes{1, 2}).Close();
       },
       101, "message5-request-bad-tlv", "failed to decode tlv request", "bad message tlv syntax", 101},
      {"no terminal id", [](tlv::Builder& b) { b.Add(0x02, kLocalTime); }, 101, "message5-request-invalid",
       "failed to validate tlv request", "bad message tlv syntax", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logtest::Lines logs;
    FakeAPI api;
    // With a usable reply ready, the empty request list checked below shows that the refusal came
    // before the bus and not from a failing API.
    api.SetReply(bus::Response{bus::StatusInfo{}, {}});
    const double before = ReadMessageErrorCount().Value({c.label});
    const Outcome out = Exchange(Handler<Message5Handler>(api), Frame(5, 0x8A, c.body));
    EXPECT_EQ(out.Reason, c.reason);
    EXPECT_EQ(out.Answer, StatusFrame(5, c.status));
    EXPECT_EQ(ReadMessageErrorCount().Value({c.label}), before + 1);
    const auto stats = api.Stats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].at("closed-by"), std::vector<std::string>{c.reason});
    EXPECT_EQ(stats[0].at("error"), std::vector<std::string>{c.error});
    EXPECT_TRUE(api.Requests().empty());

    // Kept after the checks on api, because this run shares the fake and can leave its own request
    // and statistics there. A status6 of 0 marks a body that format 5 refuses and format 6
    // accepts.
    const Outcome out6 = Exchange(Handler<Message6Handler>(api), Frame(6, 0x8A, c.body));
    EXPECT_EQ(out6.Answer, StatusFrame(6, c.status6)) << out6.Reason;
  }
}

TEST(GwHandlerMessage5, FailuresAfterTheChecks) {
  struct Case {
    FakeAPI::Mode mode;
    std::string error;
    std::string reason;
    std::string log;
  };
  // The second error text reports a lock, so its close reason ends in -reject and not in -error.
  // In all three cases the device gets no answer and no statistics go out.
  const std::vector<Case> cases = {
      {FakeAPI::Mode::Absent, "", "message5-request-send-error", "warning: failed to send message5 request from"},
      {FakeAPI::Mode::ErrorHeader, "ZZ000000000000 is locked, reason code: 1", "message5-request-process-reject",
       "warning: failed to process message5 request from"},
      {FakeAPI::Mode::Garbage, "", "message5-reponse-bson-error", "warning: failed to unmarshal message5 response bson from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    logtest::Lines logs;
    FakeAPI api(c.mode);
    api.SetErrorText(c.error);
    const Outcome out = Exchange(Handler<Message5Handler>(api), Request(5, 1));
    EXPECT_EQ(out.Reason, c.reason);
    EXPECT_TRUE(out.Answer.empty());
    EXPECT_TRUE(api.Stats().empty());
    EXPECT_GE(logs.Count(c.log), 1u);
  }
}

TEST(GwHandlerMessage5, WellFormedRequestIsForwardedAndAnswered) {
  logtest::Lines logs;
  FakeAPI api;
  bus::Response reply;
  // StatusInfo stays unset, so the answer expected below holds just the acknowledgement record,
  // with the 0 and the 7 given here. One acknowledgement for two files is passed on as it is.
  reply.AckFiles = {{0, {7}, {}, {}}};
  api.SetReply(reply);
  const Outcome out = Exchange(Handler<Message5Handler>(api), Request(5, 2));
  EXPECT_EQ(out.Reason, "normal");
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Subject, "message5.request");
  EXPECT_EQ(seen[0].Request.Version, 5);
  EXPECT_EQ(seen[0].Request.TerminalID, "UZ123456789012");
  EXPECT_EQ(*seen[0].Request.SenderInfo, (bus::SenderInfo{"pos", "sn-1", "1.0"}));
  ASSERT_EQ(seen[0].Request.Files.size(), 2u);
  // The forwarded bytes are the file's inner elements, starting at 01, without the 8F record that
  // wraps a file in the request.
  EXPECT_EQ(seen[0].Request.Files[1].TlvEncodedFile, Hex("01 01 01 02 01 01 04 02 01 AA"));
  EXPECT_EQ(out.Answer, Frame(5, 0x8B, [](tlv::Builder& b) { b.Raw(Hex("8E 06 01 01 00 02 01 07")); }));
  // Format 5 never prints the request's leaves.
  EXPECT_EQ(logs.Count("trace: tlv request struct values list"), 0u);
  const auto stats = api.Stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].at("terminal-id"), std::vector<std::string>{"UZ123456789012"});
}

TEST(GwHandlerMessage5, CRCAndTooBig) {
  FakeAPI api;
  Bytes frame = Request(5, 1);
  // Flipping one bit of the last byte is sure to change it, so the checksum no longer matches and
  // the answer is 103.
  frame.back() ^= 0x80;
  EXPECT_EQ(Exchange(Handler<Message5Handler>(api), frame).Answer, StatusFrame(5, 103));
  Message5Handler capped = Handler<Message5Handler>(api);
  // The cap is 65536 bytes. The frame below stops after its tag and length, so the refusal with
  // 102 rests on the announced size, before any body arrives.
  capped.maxMessageSize = 64 * 1024;
  const Outcome out = Exchange(capped, Hex("05 8A 80 89 7A"));
  EXPECT_EQ(out.Reason, "message5-decode-error");
  EXPECT_EQ(out.Answer, StatusFrame(5, 102));
}

}  // namespace
}  // namespace orvane::gw::handler
