// Random bodies through the frame callback of every processor subject: the bound pipelines'
// rows, and for the rows not bound yet the failure protocol's reference entry points. Whatever
// the body, the service answers exactly once, an undecodable body with one "error" header and
// no body, anything else with a response carrying an acknowledgement (the failure form when
// Err is set).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/composition/processors/processors.h"
#include "orvane/processor/frame/table.h"
#include "orvane/processor/hostile/hostile.h"
#include "orvane/test-server/service/local_bus.h"

namespace frame = orvane::processor::frame;
namespace hostile = orvane::processor::hostile;
namespace logger = orvane::common::lib::logger;

namespace {

struct Apps {
  std::shared_ptr<const frame::EntryPoints> bound = orvane::composition::processors::Bound();
  std::shared_ptr<const frame::EntryPoints> reference = hostile::Refusing();
  std::shared_ptr<orvane::test_server::service::localBus> bus = orvane::test_server::service::NewLocalBus();

  frame::App For(const frame::SubjectRow& row) const {
    frame::App a;
    a.Buz = bus;
    a.Service = row.Service;
    a.Entries = bound->Bound(row.Subject) ? bound : reference;
    return a;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Apps apps = [] {
    logger::SetLevel(logger::PanicLevel);  // the warn lines of bad bodies are expected
    return Apps{};
  }();
  if (size == 0) return 0;
  const auto rows = frame::Subjects();
  const frame::SubjectRow& row = rows[data[0] % rows.size()];
  const std::string fault = hostile::Check(apps.For(row), row, orvane::bus::bus::Bytes(data + 1, data + size), false);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s: %s\n", std::string(row.Subject).c_str(), fault.c_str());
    std::abort();
  }
  return 0;
}
