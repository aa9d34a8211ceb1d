/*
 * Checks, in process and without a network, that the prepared load requests are what the operator
 * takes and that the answer check refuses bad answers. All three tests draw on one set of files,
 * made on first use and only read afterwards. The first decodes each frame again and compares it
 * with its files, the second runs the full receipts through the operator's processor, and the
 * third spoils a good answer in one way at a time and looks for the matching error text.
 */
#include "quorvel/sender/load/load.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/full-receipt20/handler/handler.h"
#include "orvane/processor/frame/handler.h"
#include "orvane/test-server/service/key_service.h"

namespace quorvel::sender::load {
namespace {

namespace tlv = ::orvane::common::lib::tlv;
namespace codecw = ::orvane::common::lib::codec;

// The set is built by whichever test asks first, and a failure is recorded there; later callers
// then get an empty set. 34 per kind is more than the 32 Z-reports one drive can close, so the
// Z-reports must come from two drives.
const Files& Made() {
  static const Files f = [] {
    auto r = MakeFiles(34);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : Files{};
  }();
  return f;
}

// The answer frame of `resp` as the gateway sends it.
message::Message6 Frame(const message6::Response& resp) {
  codecw::BufferWriter w;
  auto [n, err] = resp.Write(w);
  EXPECT_TRUE(err.IsNil());
  message::Message6 m;
  m.TlvTag = message::ResponseTag;
  m.TlvBody = w.Bytes;
  return m;
}

// The default StatusInfo has to stand for status code 0. The 48 body bytes are filler: the check
// wants a frame to be there, as the "no frame" case shows.
message6::Response Accepted(const Prepared& p) {
  message6::Response r;
  r.StatusInfo = message6::StatusInfo{};
  for (const SentFile& f : p.Files) r.AckFiles.push_back(message6::AckFile{0, f.AckHeader, Bytes(48, 1), {}});
  return r;
}

TEST(SenderLoad, RequestsHoldDistinctFilesOfOneKindFramedAsTheSyncClientFramesThem) {
  const Files& files = Made();
  for (const auto& pool : files.Of) {
    ASSERT_EQ(pool.size(), 34u);
    // Every file of a kind is another, also the Z-reports of the second drive.
    std::set<std::string> distinct;
    for (const SentFile& f : pool) distinct.insert(f.StoredName);
    EXPECT_EQ(distinct.size(), pool.size());
  }
  auto reqs = MakeRequests(files, 4, 2);
  ASSERT_TRUE(reqs.has_value());
  ASSERT_EQ(reqs->size(), 6u);  // 2 per kind, kinds in turn
  // Shared by all six requests, so a file used twice would show even across requests: 6 x 4 gives
  // 24 different names.
  std::set<std::string> names;
  for (std::size_t i = 0; i < reqs->size(); ++i) {
    const Prepared& p = (*reqs)[i];
    EXPECT_EQ(p.Index, static_cast<int>(i));
    EXPECT_EQ(p.Kind, kKinds[i % 3]);
    ASSERT_EQ(p.Files.size(), 4u);
    // The frame reads back as a format-6 request of these files from this terminal.
    const auto bytes = p.Frame.Bytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 6);
    EXPECT_EQ(bytes[1], message::RequestTag);
    message::Message6 m;
    codecw::BytesReader in(bytes);
    auto [n, err] = m.Read(in, -1, false);
    ASSERT_TRUE(err.IsNil());
    auto tvs = tlv::Decode(m.TlvBody);
    ASSERT_TRUE(tvs.has_value());
    message6::Request req;
    tlv::UTags unknown;
    ASSERT_TRUE(req.UnmarshalTLV(*tvs, message::RequestTag, unknown).has_value());
    EXPECT_TRUE(unknown.empty());
    EXPECT_TRUE(req.Validate().empty());
    EXPECT_EQ(req.TerminalID.String(), files.TerminalID.String());
    ASSERT_EQ(req.Files.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(req.Files[k].Header, p.Files[k].File.Header);
      EXPECT_EQ(req.Files[k].Body, p.Files[k].File.Body);
      EXPECT_TRUE(names.insert(p.Files[k].StoredName).second) << p.Files[k].StoredName;
    }
    const std::uint8_t type = p.Kind == Kind::FullReceipt ? 1 : p.Kind == Kind::ReceiptFile ? 3 : 2;
    const std::uint8_t version = p.Kind == Kind::FullReceipt ? 20 : 2;
    EXPECT_EQ(req.Files[0].Type, type);
    EXPECT_EQ(req.Files[0].Version, version);
    // Only a full receipt has a body next to its header; the other two kinds carry the whole drive
    // file in the header.
    EXPECT_EQ(req.Files[0].Body.empty(), p.Kind != Kind::FullReceipt);
  }
  // 35 is one more than each pool holds, so not even one request can be filled; a request of no
  // files is refused too.
  EXPECT_FALSE(MakeRequests(files, 35, 1).has_value());
  EXPECT_FALSE(MakeRequests(files, 0, 1).has_value());
}

// The operator's own processor takes the prepared full receipts: its acknowledgement and stored
// name are the ones the load expects.
TEST(SenderLoad, FullReceiptsPassTheVersion20Processor) {
  const Files& files = Made();
  ::orvane::test_server::service::KeyService ks;
  std::string pub;
  static constexpr char hex[] = "0123456789abcdef";
  // Two hex digits per byte, high half first: 0x3c adds "3" and "c".
  for (auto b : ::orvane::common::lib::testkeys::DrivePublicKey) pub += {hex[b >> 4], hex[b & 15]};
  auto keys = ks.GenerateDHKey(pub, "0000");
  ASSERT_TRUE(keys.has_value());
  const auto h = ::orvane::processor::frame::NewProcessReceiptHandler("127.0.0.1:40000", nullptr);
  for (const SentFile& f : files.Of[0]) {
    const auto resp = ::orvane::full_receipt20::handler::HandlePurchaseReceipt(
        h, ProcessorRequest(files.TerminalID, f, keys->DHkey, keys->Seed));
    ASSERT_EQ(resp.Err, "");
    ASSERT_TRUE(resp.AckFile.has_value());
    EXPECT_EQ(resp.AckFile->Status, 0);
    EXPECT_EQ(resp.AckFile->Header, f.AckHeader);
    std::string seq = resp.SeqNum;
    // The stored name has the number padded to 16 digits: "37" gets 14 zeros in front.
    seq.insert(0, 16 - seq.size(), '0');
    EXPECT_EQ(f.StoredName, files.TerminalID.String() + "-0400-" + seq + "." + resp.FileExt);
  }
}

TEST(SenderLoad, CheckAnswerTakesOnlyOneAcceptedAcknowledgementPerFile) {
  auto reqs = MakeRequests(Made(), 3, 1);
  ASSERT_TRUE(reqs.has_value());
  const Prepared& p = reqs->front();
  // The unspoiled answer has to pass, or the refusals below would prove nothing.
  EXPECT_TRUE(CheckAnswer(p, Frame(Accepted(p))).has_value());

  struct Case {
    const char* name;
    std::function<void(message6::Response&, message::Message6&)> spoil;
    const char* text;
  };
  const Case cases[] = {
      {"status 2", [](auto& r, auto&) { r.StatusInfo->StatusCode = 2; r.AckFiles.clear(); }, "status code 2"},
      {"one short", [](auto& r, auto&) { r.AckFiles.pop_back(); }, "2 acknowledgements for 3 files"},
      {"refused file", [](auto& r, auto&) { r.AckFiles[1].Status = 2; }, "file 1: acknowledgement status 2"},
      {"other number", [](auto& r, auto&) { r.AckFiles[2].Header.back() ^= 1; }, "file 2: acknowledgement header"},
      {"no frame", [](auto& r, auto&) { r.AckFiles[0].Body.clear(); }, "file 0: acknowledgement without frame"},
      {"no status", [](auto& r, auto&) { r.StatusInfo.reset(); }, "bad message tlv syntax"},
      {"request tag", [](auto&, auto& m) { m.TlvTag = message::RequestTag; }, "answer tag 8a"},
  };
  for (const Case& c : cases) {
    message6::Response r = Accepted(p);
    // Stays blank except in the case that changes the tag: 0 means the frame keeps the response
    // tag, any other value is put on the finished frame. The response is made anew for each case,
    // so the changes do not pile up.
    message::Message6 m;
    c.spoil(r, m);
    message::Message6 f = Frame(r);
    if (m.TlvTag != 0) f.TlvTag = m.TlvTag;
    auto got = CheckAnswer(p, f);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().Text().find(c.text), std::string::npos) << c.name << ": " << got.error().Text();
  }
}

}  // namespace
}  // namespace quorvel::sender::load
