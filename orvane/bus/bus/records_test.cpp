/*
 * Tests the BSON encoding of the bus records and the request and reply calls built on it. Small
 * byte builders assemble the expected documents without calling Marshal, so the golden test pins
 * the wire layout; a round trip alone would not, since a mistake made alike in Marshal and
 * Unmarshal still round-trips. Another test feeds damaged or mistyped documents to Unmarshal and
 * compares the error texts. The last one sends requests over a local bus to handlers that reply
 * either through Answer or with a message built by hand, and checks what the requester gets back.
 */
#include "orvane/bus/bus/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orvane/bus/bus/reqrep.h"
#include "orvane/bus/pubsub/subscription.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::bus::bus {
namespace {

using namespace std::chrono_literals;
namespace logger = ::orvane::common::lib::logger;

// BSON written out by hand, element by element: the oracle of the golden documents.
Bytes Le32(std::int32_t v) {
  // The copy keeps the host's byte order, so the bytes come out little-endian, as BSON needs, on a
  // little-endian host: 300 gives 2C 01 00 00.
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
Bytes Le64(std::int64_t v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// An element is its type byte, the key closed by a zero, then the value, which must already be
// encoded. A zero inside the key would end it early and shift everything after it.
Bytes Elem(std::uint8_t type, std::string_view key, const Bytes& value) {
  Bytes out{type};
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
// The leading length counts itself and the closing zero, so the zero is appended before the size
// is taken and 4 is added. Without elements the result is 05 00 00 00 00, the shortest BSON
// document.
Bytes Doc(std::initializer_list<Bytes> elems) {
  Bytes body = Cat(elems);
  body.push_back(0);
  return Cat({Le32(static_cast<std::int32_t>(body.size() + 4)), body});
}
// A string's length counts its closing zero but not the four length bytes: "ok" gives 03 00 00 00
// 6F 6B 00.
Bytes Str(std::string_view s) {
  Bytes out = Le32(static_cast<std::int32_t>(s.size() + 1));
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
  return out;
}
// Unlike a string's, this length covers the data alone and not the subtype byte that follows it:
// {1, 2, 3} gives 03 00 00 00, 00, 01 02 03.
Bytes Bin(const Bytes& data, std::uint8_t subtype = 0) {
  return Cat({Le32(static_cast<std::int32_t>(data.size())), Bytes{subtype}, data});
}
Bytes I32(std::string_view key, std::int32_t v) { return Elem(0x10, key, Le32(v)); }
Bytes S(std::string_view key, std::string_view v) { return Elem(0x02, key, Str(v)); }
Bytes B(std::string_view key, const Bytes& v) { return Elem(0x05, key, Bin(v)); }
// A null element ends with its key; it has no value bytes.
Bytes Null(std::string_view key) { return Elem(0x0A, key, {}); }

// Uses EXPECT because a fatal ASSERT can only return from a void function. After a failed encoding
// the empty result also fails a comparison with any built document, which has at least five bytes.
template <class T>
Bytes MustMarshal(const T& rec) {
  auto b = Marshal(rec);
  EXPECT_TRUE(b) << (b ? "" : b.error().Text());
  return b ? *b : Bytes{};
}

// The comparison is byte for byte, so the order and spelling of the keys matter as much as the
// values. Narrow integers are widened to int32 elements: a reason code of 255 is expected as FF 00
// 00 00. An absent time or record still takes its place as a null element, while an empty list is
// an empty array.
TEST(BusBson, GoldenDocumentPerElementType) {
  // A BSON datetime counts milliseconds since the Unix epoch, so this same number appears in the
  // expected element.
  const Time at{std::chrono::milliseconds(1700000000123)};
  struct Case {
    std::string name;
    Bytes got;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"string", MustMarshal(SenderInfo{"quorvel", "ab12", "10.2.5"}),
       Doc({S("name", "quorvel"), S("sn", "ab12"), S("version", "10.2.5")})},
      {"int32 of uint8", MustMarshal(StatusInfo{2, 255, ""}),
       Doc({I32("statuscode", 2), I32("reasoncode", 255), S("notice", "")})},
      {"int32 of uint16 and int", MustMarshal(SavedFilePathsResponse{"j", "e"}),
       Doc({S("jsonfilepath", "j"), S("encryptedfilepath", "e")})},
      {"binary", MustMarshal(LegacyFile{7, {0x01, 0xFF}}), Doc({I32("type", 7), B("data", {0x01, 0xFF})})},
      {"empty binary", MustMarshal(LegacyFile{}), Doc({I32("type", 0), B("data", {})})},
      {"datetime, absent record, empty array",
       MustMarshal(Request{6, "AB123456789012", at, std::nullopt, {}}),
       Doc({I32("version", 6), S("terminalid", "AB123456789012"), Elem(0x09, "localtime", Le64(1700000000123)),
            Null("senderinfo"), Elem(0x04, "files", Doc({}))})},
      {"absent time", MustMarshal(Request{5, "", std::nullopt, SenderInfo{}, {}}),
       Doc({I32("version", 5), S("terminalid", ""), Null("localtime"),
            Elem(0x03, "senderinfo", Doc({S("name", ""), S("sn", ""), S("version", "")})),
            Elem(0x04, "files", Doc({}))})},
      {"document and array of documents", MustMarshal(Response{StatusInfo{0, 0, "ok"}, {AckFile{1, {2}, {}, {3}}}}),
       Doc({Elem(0x03, "statusinfo", Doc({I32("statuscode", 0), I32("reasoncode", 0), S("notice", "ok")})),
            Elem(0x04, "ackfiles",
                 Doc({Elem(0x03, "0", Doc({I32("status", 1), B("header", {2}), B("body", {}), B("tag", {3})}))}))})},
      {"policy map", MustMarshal(FiscalDriveStateInfo{-1, "ab", 9, "k1", 0x0401, {{"a", 1}, {"b", -2}}}),
       Doc({I32("state", -1), S("publickey", "ab"), I32("keytype", 9), S("serverkeyid", "k1"),
            I32("appletversion", 0x0401), Elem(0x03, "policy", Doc({I32("a", 1), I32("b", -2)}))})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The ASSERTs leave only this helper, so a record that fails does not keep the caller from trying
// the next ones; the name tells which one it was.
template <class T>
void ExpectRoundTrip(const T& rec, const char* name) {
  auto body = Marshal(rec);
  ASSERT_TRUE(body) << name;
  auto back = Unmarshal<T>(*body);
  ASSERT_TRUE(back) << name << ": " << back.error().Text();
  EXPECT_TRUE(*back == rec) << name;
}

TEST(BusBson, EveryRecordRoundTrips) {
  // A negative count checks that the datetime is read back as a signed 64-bit value.
  const Time at{std::chrono::milliseconds(-62135596800000)};  // year 1, before the epoch
  const Time now{std::chrono::milliseconds(1765000000999)};
  const SenderInfo sender{"quorvel", "0123abcd", "10.2.5"};
  const File file{FileType::SyncState, 255, {1, 2}, {}, 9, {3}, {0x01, 0x01, 0xC9}};
  const AckFile ack{3, {}, {4, 5, 6}, {7}};
  // 300 bytes do not fit in one length byte, so the second one is used too (300 is 0x012C).
  const LegacyFile lfile{0xFF, Bytes(300, 0xAB)};
  ExpectRoundTrip(sender, "SenderInfo");
  ExpectRoundTrip(file, "File");
  ExpectRoundTrip(ack, "AckFile");
  ExpectRoundTrip(StatusInfo{11, 1, "Fiscal drive is not found"}, "StatusInfo");
  ExpectRoundTrip(Request{6, "ZZ000000000000", now, sender, {file, File{}}}, "Request");
  ExpectRoundTrip(Request{5, "", std::nullopt, std::nullopt, {}}, "Request absent parts");
  ExpectRoundTrip(Response{StatusInfo{2, 0, ""}, {ack, ack}}, "Response");
  ExpectRoundTrip(Response{}, "Response absent");
  ExpectRoundTrip(lfile, "LegacyFile");
  ExpectRoundTrip(LegacyMessage{4, "AB123456789012", at, 65535, 200, {9, 9}, {lfile, LegacyFile{}}}, "LegacyMessage");
  // The lowest int32 is written as a subtraction because 2147483648 does not fit in an int, and
  // the minus sign is applied only after the literal is read.
  ExpectRoundTrip(FiscalDriveStateInfo{-2147483647 - 1, std::string(128, 'f'), 2147483647, "srv", 0x0300,
                                       {{"x", 0}, {"y", 5}}},
                  "FiscalDriveStateInfo");
  ExpectRoundTrip(ProcessFileRequest{"AB123456789012", sender, 6, 0x0401, file, Bytes(64, 1), Bytes(32, 2),
                                     Bytes(64, 3), 9},
                  "ProcessFileRequest");
  ExpectRoundTrip(ProcessFileRequest{}, "ProcessFileRequest empty");
  ExpectRoundTrip(ProcessFileResponse{"json", "42", {'{', '}'}, 2, ack, "bad"}, "ProcessFileResponse");
  ExpectRoundTrip(ProcessLegacyFileRequest{"AB123456789012", 7, 3, 0x0200, lfile, Bytes(64, 1), {}, {}, 1},
                  "ProcessLegacyFileRequest");
  ExpectRoundTrip(ProcessLegacyFileResponse{"z", "1", {}, 0, lfile, ""}, "ProcessLegacyFileResponse");
  ExpectRoundTrip(SaveFilesRequest{"AB123456789012", 0x0401, "json", "17", {1}, {2, 3}, 2}, "SaveFilesRequest");
  ExpectRoundTrip(SavedFilePathsResponse{"a/b.json", "a/b.enc"}, "SavedFilePathsResponse");
}

// The size cases fail on the document as a whole, before a field is named; the others keep a
// correct outer length and fail at an element. Numbers out of range must be refused rather than
// cut down: 300 stored in a uint8 would silently become 44.
TEST(BusBson, BadDocumentsAreRefused) {
  const Bytes good = MustMarshal(LegacyFile{1, {1, 2, 3}});
  Bytes trailing = good;
  trailing.push_back(0);
  // The good document is 29 bytes long and its prefix says so. One byte more or three fewer leave
  // the prefix as it was, hence the 30 and 26 in the expected texts.
  Bytes truncated(good.begin(), good.end() - 3);
  Bytes overrun = good;  // the binary's length runs past the document
  // The sum steps over the document length (4), the "type" element (type byte 1, key 5, int32 4)
  // and the start of "data" (type byte 1, key 5). Offset 20 is the low byte of the binary's
  // length, which goes from 3 to 64 while the outer length still matches.
  overrun[4 + 1 + 5 + 4 + 1 + 5] = 0x40;
  struct Case {
    std::string name;
    Bytes body;
    std::string want;  // the error text, or its start when it ends with "*"
  };
  const std::vector<Case> cases = {
      {"empty body", {}, "bson: body of 0 bytes is not one bson document"},
      {"short body", {5, 0, 0, 0}, "bson: body of 4 bytes is not one bson document"},
      {"trailing byte", trailing, "bson: body of 30 bytes is not one bson document"},
      {"truncated", truncated, "bson: body of 26 bytes is not one bson document"},
      {"element past the end", overrun, "bson: corrupt document*"},
      {"mistyped", Doc({S("type", "1")}), "bson: field type: string element where int32 was expected"},
      {"uint8 out of range", Doc({I32("type", 300)}), "bson: field type: value 300 out of range of uint8"},
      {"negative uint8", Doc({I32("type", -1)}), "bson: field type: value -1 out of range of uint8"},
      {"int64 for int32", Doc({Elem(0x12, "type", Le64(1))}), "bson: field type: int64 element where int32 was expected"},
      {"binary subtype", Doc({Elem(0x05, "data", Bin({1}, 4))}), "bson: field data: binary subtype 4 where 0 was expected"},
      {"string for binary", Doc({S("data", "x")}), "bson: field data: string element where binary was expected"},
  };
  for (const auto& c : cases) {
    auto got = Unmarshal<LegacyFile>(c.body);
    ASSERT_FALSE(got) << c.name;
    // Looking at the last character needs a non-empty expected text, so every case must give one.
    if (c.want.back() == '*') {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(got.error().Text().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": "
                                                                                         << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }

  // Nested fields are named by their path.
  auto nested = Unmarshal<Response>(
      Doc({Elem(0x04, "ackfiles", Doc({Elem(0x03, "0", Doc({})), Elem(0x03, "1", Doc({I32("status", 256)}))}))}));
  // Element 0 is an empty document and decodes to defaults, so the error must name index 1.
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Text(), "bson: field ackfiles.1.status: value 256 out of range of uint8");
  auto notDoc = Unmarshal<Response>(Doc({Elem(0x04, "ackfiles", Doc({I32("0", 1)}))}));
  ASSERT_FALSE(notDoc);
  EXPECT_EQ(notDoc.error().Text(), "bson: field ackfiles.0: int32 element where document was expected");
  auto u16 = Unmarshal<SaveFilesRequest>(Doc({I32("version", 65536)}));
  ASSERT_FALSE(u16);
  // 65536 is one past the largest uint16 and would wrap to 0.
  EXPECT_EQ(u16.error().Text(), "bson: field version: value 65536 out of range of uint16");
  auto policy = Unmarshal<FiscalDriveStateInfo>(Doc({Elem(0x03, "policy", Doc({S("a", "1")}))}));
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().Text(), "bson: field policy.a: string element where int32 was expected");
  auto time = Unmarshal<LegacyMessage>(Doc({Null("localtime")}));
  ASSERT_FALSE(time);  // a time that is always there is never null
  EXPECT_EQ(time.error().Text(), "bson: field localtime: null element where datetime was expected");

  // Unknown keys are passed over; missing ones keep their default; null reads as absent.
  auto lenient = Unmarshal<Request>(Doc({S("other", "x"), I32("version", 6), Null("senderinfo"), Null("files")}));
  ASSERT_TRUE(lenient);
  // The terminal id was missing and stays empty, and the null "files" reads as an empty list.
  EXPECT_TRUE(*lenient == (Request{6, "", std::nullopt, std::nullopt, {}}));
}

// A service answering "fm.info.state.*" with the terminal id of the subject, and failures.
TEST(BusRequestReply, BothSides) {
  // Has to exist before the first call so that the trace and warning lines checked below are
  // captured.
  logger::logtest::Lines log;
  auto bus = test_server::service::NewLocalBus();
  std::atomic<int> worked{0};
  std::string seenAddr, seenID;
  ASSERT_TRUE(bus->Subscribe("fm.info.state.*", [&](const pubsub::MessagePtr& m) {
    seenAddr = m->GetHeader("client-tcp-addr");
    seenID = m->GetHeader("id");
    // The id comes from the subject that was published, not from the pattern subscribed to, and is
    // returned as the public key so the requester can check it.
    const std::string tid = pubsub::TerminalIDFromSubject(*m);
    Answer<NoBody, FiscalDriveStateInfo>(*bus, m, [&](const NoBody&) -> errors::Result<FiscalDriveStateInfo> {
      ++worked;
      // Answer puts this text in the "error" header, and the requester gets it back as its own
      // error.
      if (tid == "XX000000000000") return errors::Errorf("not found");
      return FiscalDriveStateInfo{3, tid, 9, "k", 0x0401, {}};
    });
  }));
  ASSERT_TRUE(bus->Subscribe("sender.file.save", [&](const pubsub::MessagePtr& m) {
    Answer<SaveFilesRequest, SavedFilePathsResponse>(*bus, m, [&](const SaveFilesRequest& r) {
      ++worked;
      return errors::Result<SavedFilePathsResponse>(SavedFilePathsResponse{r.TerminalID + ".json", r.SeqNum});
    });
  }));
  // Replies directly instead of through Answer, which would send only an encoded record or an
  // error.
  ASSERT_TRUE(bus->Subscribe("garbage.reply", [&](const pubsub::MessagePtr& m) {
    auto reply = bus->Message("");
    reply->SetBody({1, 2});
    (void)m->Respond(reply);
  }));
  ASSERT_TRUE(bus->Subscribe("empty.error", [&](const pubsub::MessagePtr& m) {
    auto reply = bus->Message("");
    // Only the first value decides, so this reply succeeds despite the text in the second one.
    reply->AddHeader("error", "").AddHeader("error", "second value is not read");
    reply->SetBody(MustMarshal(SavedFilePathsResponse{"p", "q"}));
    (void)m->Respond(reply);
  }));

  const CallHeaders h{"127.0.0.1:5555", pubsub::NewRequestID()};
  auto state = Call<FiscalDriveStateInfo>(*bus, "fm.info.state.AB123456789012", h, NoBody{}, 5s);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->PublicKey, "AB123456789012");
  EXPECT_EQ(seenAddr, "127.0.0.1:5555");
  EXPECT_EQ(seenID, h.ID);
  EXPECT_TRUE(log.Has("trace: request id: " + h.ID));

  // Default headers send no address and an empty id.
  auto failed = Call<FiscalDriveStateInfo>(*bus, "fm.info.state.XX000000000000", {}, NoBody{}, 5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "not found");

  auto saved = Call<SavedFilePathsResponse>(*bus, "sender.file.save", h, SaveFilesRequest{"AB1", 1, "json", "7"}, 5s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (SavedFilePathsResponse{"AB1.json", "7"}));

  auto empty = Call<SavedFilePathsResponse>(*bus, "empty.error", h, NoBody{}, 5s);
  ASSERT_TRUE(empty) << "an empty error value counts as success";
  EXPECT_EQ(empty->JsonFilePath, "p");

  // An undecodable request is answered in "error" and nothing else happens.
  const int before = worked.load();
  // CallChecked takes raw bytes, so a body that Marshal would not produce can be sent.
  auto bad = CallChecked(*bus, "sender.file.save", h, Bytes{1, 2, 3}, 5s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bson: body of 3 bytes is not one bson document");
  // The work would have raised the counter; Answer skips it when decoding fails.
  EXPECT_EQ(worked.load(), before);
  EXPECT_EQ(log.Count("warning: failed to unmarshal data: bson: body of 3 bytes"), 1u);

  // A reply body that does not decode fails the requester.
  auto wrong = Call<SavedFilePathsResponse>(*bus, "garbage.reply", h, NoBody{}, 5s);
  // The reply has no "error" header, so it passes CheckReply and fails only in Unmarshal.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "bson: body of 2 bytes is not one bson document");
  auto none = Call<SavedFilePathsResponse>(*bus, "nobody.there", h, NoBody{}, 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no handler for subject: nobody.there");
  EXPECT_TRUE(bus->Wait(5s));
}

}  // namespace
}  // namespace orvane::bus::bus
