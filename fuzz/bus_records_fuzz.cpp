// Any body must decode into every bus record or fail cleanly, and whatever decodes must encode
// again and decode back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvane/bus/bus/records.h"

namespace bus = orvane::bus::bus;

namespace {

template <class T>
void RoundTrip(std::span<const std::uint8_t> body) {
  auto rec = bus::Unmarshal<T>(body);
  if (!rec) return;
  auto again = bus::Marshal(*rec);
  if (!again) std::abort();
  auto back = bus::Unmarshal<T>(*again);
  if (!back || !(*back == *rec)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  RoundTrip<bus::Request>(body);
  RoundTrip<bus::Response>(body);
  RoundTrip<bus::StatusInfo>(body);
  RoundTrip<bus::AckFile>(body);
  RoundTrip<bus::File>(body);
  RoundTrip<bus::SenderInfo>(body);
  RoundTrip<bus::LegacyMessage>(body);
  RoundTrip<bus::LegacyFile>(body);
  RoundTrip<bus::FiscalDriveStateInfo>(body);
  RoundTrip<bus::ProcessFileRequest>(body);
  RoundTrip<bus::ProcessFileResponse>(body);
  RoundTrip<bus::ProcessLegacyFileRequest>(body);
  RoundTrip<bus::ProcessLegacyFileResponse>(body);
  RoundTrip<bus::SaveFilesRequest>(body);
  RoundTrip<bus::SavedFilePathsResponse>(body);
  return 0;
}
