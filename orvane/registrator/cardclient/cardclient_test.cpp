/*
 * Checks the record coders against byte strings assembled by hand, so that the layout is tested on
 * its own and not just by reading back what was written. Small builders join names and parts into
 * a body and frame the body as a message. The tests use them to compare encoder output byte for
 * byte and to feed the decoder streams the encoder would not produce. One coder is kept for a
 * whole stream, because the types met earlier decide how later messages are written and read.
 * Refusal texts are compared in full, so rewording one in the stream code fails tests here.
 */
#include "orvane/registrator/cardclient/cardclient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::registrator::cardclient {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in order. A braced list such as `{2}` or `{'T', id}` is one part made of those
// raw bytes, so a message can be laid out field by field at the call.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One message: the length prefix and the body.
Bytes Msg(const Bytes& body) {
  // Big-endian, and not checked against the message limit. The body of the "response too long"
  // row, 6 bytes ahead of 259 zeros, is 265 bytes long and gets the prefix 0x01 0x09.
  return Cat({{static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())}, body});
}

// Applies no name rules, which lets the malformed rows carry a 33-letter name or one with a space.
// The length must still fit in one byte.
Bytes Name(std::string_view n) { return Cat({{static_cast<std::uint8_t>(n.size())}, Str(n)}); }

// The type message of CardResponse as the encoder writes it.
Bytes ResponseType(std::uint8_t id = 1) {
  // The 2 after the record name is the number of fields; the 2 and 3 after the field names are
  // their kinds, bytes and text. The order fixes the indexes used in values: Response is 0,
  // ErrorMessage is 1.
  return Msg(Cat({{'T', id}, Name("CardResponse"), {2}, Name("Response"), {2}, Name("ErrorMessage"), {3}}));
}

// A writer that counts its writes.
struct CountingWriter : codec::BufferWriter {
  codec::IOResult Write(std::span<const std::uint8_t> b) override {
    // Counts calls, not bytes: the buffer alone cannot show whether a type and its value arrived
    // in one call or two.
    ++writes;
    return codec::BufferWriter::Write(b);
  }
  int writes = 0;
};

TEST(CardclientStream, ExactBytesOfTheFirstAndLaterRecords) {
  CountingWriter w;
  RecordEncoder enc(w);
  ASSERT_TRUE(enc.Encode(CardRequest{.ATR = true}));
  const Bytes type = Msg(Cat({{'T', 1}, Name("CardRequest"), {2}, Name("ATR"), {1}, Name("Command"), {2}}));
  // The value part reads: type id 1, one field present, index 0 (ATR), true.
  EXPECT_EQ(w.Bytes, Cat({type, Msg({'V', 1, 1, 0, 1})}));
  EXPECT_EQ(w.writes, 1);  // type and value in one write

  w.Bytes.clear();
  ASSERT_TRUE(enc.Encode(CardRequest{.Command = {0x80, 0xCA, 0x9F, 0x7F, 0x00}}));
  // ATR is false and therefore absent, which leaves one field: index 1 (Command), the length 0, 5
  // and the five command bytes.
  EXPECT_EQ(w.Bytes, Msg({'V', 1, 1, 1, 0, 5, 0x80, 0xCA, 0x9F, 0x7F, 0x00}));  // values only now
  w.Bytes.clear();
  ASSERT_TRUE(enc.Encode(CardRequest{}));  // false and empty fields are left out
  EXPECT_EQ(w.Bytes, Msg({'V', 1, 0}));
  // Clearing the buffer does not reset the counter, so three records give three writes in all.
  EXPECT_EQ(w.writes, 3);

  // A second record type in the same stream gets the next id.
  w.Bytes.clear();
  ASSERT_TRUE(enc.Encode(CardResponse{.Response = {0x90, 0x00}}));
  EXPECT_EQ(w.Bytes, Cat({ResponseType(2), Msg({'V', 2, 1, 0, 0, 2, 0x90, 0x00})}));
}

TEST(CardclientStream, RoundTrip) {
  Bytes longest_command(kMaxCommand, 0xA5), longest_response(kMaxResponse, 0x5A);
  // `{0}` is a one-byte command and must not be taken for an unset field. A command beside ATR
  // must also survive the trip, since the coders do not interpret the flag.
  const std::vector<CardRequest> requests = {
      {}, {.ATR = true}, {.ATR = true, .Command = {1, 2, 3}}, {.Command = {0x00, 0xA4, 0x04, 0x00}},
      {.Command = longest_command}, {.Command = {0}},
  };
  const std::vector<CardResponse> responses = {
      {}, {.Response = {0x3B, 0x80, 0x80, 0x01, 0x01}}, {.Response = longest_response},
      {.ErrorMessage = "SCARD_W_UNRESPONSIVE_CARD"}, {.Response = {0x6A}, .ErrorMessage = std::string(kMaxErrorMessage, 'x')},
      {.ErrorMessage = "ошибка карты"},
  };
  codec::BufferWriter w;
  RecordEncoder enc(w);
  // Requests and responses alternate in one buffer, so the decoder has to keep both type
  // definitions until the end. Both lists are indexed by the request count and must stay equally
  // long.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_TRUE(enc.Encode(requests[i]));
    ASSERT_TRUE(enc.Encode(responses[i]));
  }
  codec::BytesReader r(w.Bytes);
  RecordDecoder dec(r);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto q = dec.DecodeRequest();
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(*q, requests[i]) << i;
    auto p = dec.DecodeResponse();
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, responses[i]) << i;
  }
  auto end = dec.DecodeRequest();
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), codec::ErrEOF));
}

// The value has type id 7 and three fields: Extra (index 0) is one bool byte, ErrorMessage (index
// 1) is 3 bytes of text, Note (index 2) is 2 bytes. The unknown fields still have to be read past,
// or their bytes would be taken for the next index.
TEST(CardclientStream, FieldsAreMatchedByName) {
  // A peer that lists its fields in another order, adds one of its own and leaves one out.
  const Bytes stream = Cat({
      Msg(Cat({{'T', 7}, Name("CardResponse"), {3}, Name("Extra"), {1}, Name("ErrorMessage"), {3}, Name("Note"), {2}})),
      Msg(Cat({{'V', 7, 3, 0, 1, 1, 0, 3}, Str("bad"), {2, 0, 2, 0xAB, 0xCD}})),
  });
  codec::BytesReader r(stream);
  RecordDecoder dec(r);
  auto p = dec.DecodeResponse();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->ErrorMessage, "bad");
  EXPECT_TRUE(p->Response.empty());
}

TEST(CardclientStream, MalformedStreamsAreRefused) {
  const Bytes type = ResponseType();
  // The first failing check decides the text, so the order of checks in the decoder matters: the
  // row with 17 fields lists none of them, yet the count is refused before a field is read. An
  // unknown message kind is printed in hexadecimal, hence 58 for 'X'.
  const struct {
    const char* name;
    Bytes stream;
    std::string error;
  } rows[] = {
      {"empty message", Bytes{0, 0}, "record stream: message length 0, it should be 1 to 4096"},
      {"message too long", Bytes{0x10, 0x01}, "record stream: message length 4097, it should be 1 to 4096"},
      {"unknown kind", Msg({'X'}), "record stream: unknown message kind 58"},
      {"type id 0", Msg(Cat({{'T', 0}, Name("CardResponse"), {0}})), "record stream: type id 0, it should be 1 to 8"},
      {"type id 9", Msg(Cat({{'T', 9}, Name("CardResponse"), {0}})), "record stream: type id 9, it should be 1 to 8"},
      {"id twice", Cat({type, type}), "record stream: type id 1 defined twice"},
      {"name twice", Cat({type, ResponseType(2)}), "record stream: record \"CardResponse\" defined twice"},
      {"empty name", Msg({'T', 1, 0, 0}), "record stream: bad record name \"\""},
      {"long name", Msg(Cat({{'T', 1}, Name(std::string(33, 'a')), {0}})),
       "record stream: bad record name \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""},
      {"bad name character", Msg(Cat({{'T', 1}, Name("Card Response"), {0}})), "record stream: bad record name \"Card Response\""},
      {"too many fields", Msg(Cat({{'T', 1}, Name("CardResponse"), {17}})), "record stream: 17 fields in \"CardResponse\", at most 16"},
      {"field twice", Msg(Cat({{'T', 1}, Name("R"), {2}, Name("A"), {1}, Name("A"), {2}})),
       "record stream: field \"A\" defined twice in \"R\""},
      {"unknown field kind", Msg(Cat({{'T', 1}, Name("R"), {1}, Name("A"), {4}})),
       "record stream: unknown kind 4 of field \"A\" in \"R\""},
      {"type cut short", Msg(Cat({{'T', 1}, Name("R"), {1}, Name("A")})), "record stream: message ends inside a field"},
      {"bytes after type", Msg(Cat({{'T', 1}, Name("R"), {0, 0}})), "record stream: 1 bytes after the type of \"R\""},
      {"undefined type", Msg({'V', 1, 0}), "record stream: value of undefined type id 1"},
      {"other record", Cat({Msg(Cat({{'T', 1}, Name("CardRequest"), {0}})), Msg({'V', 1, 0})}),
       "record stream: record \"CardRequest\", expected \"CardResponse\""},
      {"index out of range", Cat({type, Msg({'V', 1, 1, 2, 0, 0})}),
       "record stream: field index 2 of \"CardResponse\" out of order or range"},
      {"field twice in value", Cat({type, Msg({'V', 1, 2, 0, 0, 1, 0xAA, 0, 0, 1, 0xBB})}),
       "record stream: field index 0 of \"CardResponse\" out of order or range"},
      {"response too long", Cat({type, Msg(Cat({{'V', 1, 1, 0, 0x01, 0x03}, Bytes(259, 0)}))}),
       "record stream: field \"Response\" of \"CardResponse\" is 259 bytes long, at most 258"},
      {"kind differs", Msg(Cat({{'T', 1}, Name("CardResponse"), {1}, Name("Response"), {1}})),
       ""},  // checked on the value below
      {"value cut short", Cat({type, Msg({'V', 1, 1, 0, 0, 5, 1, 2})}), "record stream: message ends inside a field"},
      {"bytes after value", Cat({type, Msg({'V', 1, 0, 9})}), "record stream: 1 bytes after the value of \"CardResponse\""},
      {"bool not 0 or 1", Cat({Msg(Cat({{'T', 1}, Name("CardResponse"), {1}, Name("Flag"), {1}})), Msg({'V', 1, 1, 0, 2})}),
       "record stream: bool value 2 of field \"Flag\" in \"CardResponse\""},
      {"cut inside the length", Bytes{0}, "unexpected EOF"},
      {"cut inside the body", Bytes{0, 5, 'V', 1}, "unexpected EOF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes stream = row.stream;
    std::string want = row.error;
    // An empty text marks the row whose type message is acceptable by itself. Kinds are compared
    // with the local description only when a value carries the field, so a value with index 0 is
    // appended to bring out the refusal.
    if (want.empty()) {
      stream = Cat({stream, Msg({'V', 1, 1, 0, 1})});
      want = "record stream: field \"Response\" of \"CardResponse\" has kind 1, expected 2";
    }
    codec::BytesReader r(stream);
    RecordDecoder dec(r);
    auto p = dec.DecodeResponse();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), want);
  }
}

TEST(CardclientStream, OverlongFieldsAreNotWritten) {
  codec::BufferWriter w;
  RecordEncoder enc(w);
  auto e = enc.Encode(CardRequest{.Command = Bytes(kMaxCommand + 1, 0)});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "record stream: field \"Command\" of \"CardRequest\" is 262 bytes long, at most 261");
  e = enc.Encode(CardResponse{.ErrorMessage = std::string(kMaxErrorMessage + 1, 'e')});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "record stream: field \"ErrorMessage\" of \"CardResponse\" is 1025 bytes long, at most 1024");
  // Both length checks return before the writer is called, so not even a type message got out.
  EXPECT_TRUE(w.Bytes.empty());

  // The refused record's type was not announced, so the next record carries it.
  ASSERT_TRUE(enc.Encode(CardRequest{.ATR = true}));
  // A fresh decoder knows no types, so it succeeds only if the type message is in the buffer; a
  // bare value would be refused as having an undefined type id.
  codec::BytesReader r(w.Bytes);
  RecordDecoder dec(r);
  auto q = dec.DecodeRequest();
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_TRUE(q->ATR);
}

TEST(CardclientStream, ErrorMessagesAreCutOnCharacterBoundaries) {
  EXPECT_EQ(LimitErrorMessage("short"), "short");
  // 1023 letters and two 2-byte characters make 1027 bytes. A cut at 1024 would keep half of the
  // first "ж", so the result drops back to 1023 bytes.
  std::string s(kMaxErrorMessage - 1, 'a');
  s += "жж";  // two-byte characters across the limit
  const std::string cut = LimitErrorMessage(s);
  EXPECT_EQ(cut, std::string(kMaxErrorMessage - 1, 'a'));
  // 1022 letters and one 2-byte character fill the 1024 bytes exactly: a character that ends on
  // the limit stays, and just the tail goes.
  s = std::string(kMaxErrorMessage - 2, 'a') + "ж" + "tail";
  EXPECT_EQ(LimitErrorMessage(s), std::string(kMaxErrorMessage - 2, 'a') + "ж");
}

}  // namespace
}  // namespace orvane::registrator::cardclient
