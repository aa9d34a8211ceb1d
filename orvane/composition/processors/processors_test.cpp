#include "orvane/composition/processors/processors.h"

#include <gtest/gtest.h>

#include "orvane/processor/hostile/hostile.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::composition::processors {
namespace {

namespace hostile = ::orvane::processor::hostile;
namespace bus = ::orvane::bus::bus;

// Runs every hostile request through `row` of `entries`; the faults found, one line each.
std::vector<std::string> Faults(const std::shared_ptr<const frame::EntryPoints>& entries, const frame::SubjectRow& row) {
  frame::App app;
  app.Buz = test_server::service::NewLocalBus();
  app.Service = row.Service;
  app.Entries = entries;
  std::vector<std::string> out;
  for (auto& c : hostile::CasesFor(row)) {
    if (auto f = hostile::Check(app, row, std::move(c.body), true); !f.empty()) {
      out.push_back(std::string(row.Subject) + ", " + c.name + ": " + f);
    }
  }
  // Bodies that are no document at all, and the empty document (a request of zero fields).
  for (const bus::Bytes& body : {bus::Bytes{}, bus::Bytes{0x05, 0, 0, 0, 0}, bus::Bytes{0x10, 0, 0, 0, 0x0A, 'x', 0, 0}}) {
    if (auto f = hostile::Check(app, row, body, true); !f.empty()) out.push_back(std::string(row.Subject) + ": " + f);
  }
  return out;
}

// Processors never crash on hostile requests and answer each with the failure acknowledgement
// and an Err; run under ASan and UBSan, nothing is read out of bounds. Rows bound later are
// covered here without change.
TEST(ProcessorServicesHostile, EveryBoundRowAnswersEveryHostileRequest) {
  const auto bound = Bound();
  for (const frame::SubjectRow* row : bound->BoundRows()) {
    for (const auto& f : Faults(bound, *row)) ADD_FAILURE() << f;
  }
  RecordProperty("bound_rows", static_cast<int>(bound->BoundRows().size()));
}

// The check itself: it passes an entry point that follows the failure protocol and catches one
// that does not.
TEST(ProcessorServicesHostile, CheckTellsProtocolFromFault) {
  const std::shared_ptr<const frame::EntryPoints> refusing = hostile::Refusing();
  for (const auto& row : frame::Subjects()) {
    EXPECT_TRUE(Faults(refusing, row).empty()) << row.Subject;
  }
  auto sloppy = std::make_shared<frame::EntryPoints>();
  ASSERT_TRUE(sloppy->Bind("receipt.encrypted.short.1",
                           frame::FileEntry([](const frame::ProcessReceiptHandler&, const bus::ProcessFileRequest&) {
                             bus::ProcessFileResponse r;
                             r.AckFile = bus::AckFile{};  // Status 0: accepted
                             return r;
                           })));
  ASSERT_TRUE(sloppy->Bind("zreport.encrypted.0", frame::LegacyEntry([](const frame::ProcessReceiptHandler&,
                                                                        const bus::ProcessLegacyFileRequest&) {
                             bus::ProcessLegacyFileResponse r;
                             r.Err = "refused";
                             r.AckFile = bus::LegacyFile{32, {}};
                             return r;
                           })));
  const std::shared_ptr<const frame::EntryPoints> s = sloppy;
  const auto f1 = Faults(s, *frame::FindSubject("receipt.encrypted.short.1"));
  ASSERT_FALSE(f1.empty());
  EXPECT_NE(f1[0].find("empty Err"), std::string::npos) << f1[0];
  const auto f2 = Faults(s, *frame::FindSubject("zreport.encrypted.0"));
  ASSERT_FALSE(f2.empty());
  EXPECT_NE(f2[0].find("Type 32"), std::string::npos) << f2[0];
}

}  // namespace
}  // namespace orvane::composition::processors
