/*
 * Turns a legacy device message into its bus record, and builds and writes the answer from the bus
 * reply. The reply supplies the terminal id and files, and the finished answer leaves through a
 * pooled buffer.
 */
#include "orvane/gw/handler/legacy_flow.h"

namespace orvane::gw::handler::detail {

bus::LegacyMessage ConvertLegacyRequest(const message::Message& m) {
  bus::LegacyMessage out;
  out.Version = m.Version();
  out.TerminalID = m.TerminalID().String();
  if (auto t = m.LocalTime()) out.LocalTime = std::chrono::time_point_cast<std::chrono::milliseconds>(*t);
  out.SenderID = m.SenderID();
  const int n = m.ReceiptCount();
  out.Files.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto data = m.ReceiptData(i);
    out.Files.push_back({m.ReceiptType(i), bus::Bytes(data.begin(), data.end())});
  }
  return out;
}

codec::TerminalID AnswerTerminalID(const bus::LegacyMessage& reply, const codec::TerminalID& device_id) {
  auto id = codec::NewTerminalIDFromString(reply.TerminalID);
  // A reply id that does not parse falls back to the device's own.
  return id ? *id : device_id;
}

void AddReplyFiles(message::Message& answer, const bus::LegacyMessage& reply) {
  for (const bus::LegacyFile& f : reply.Files) answer.AddReceiptData(f.Type, "", 0x200, f.Data);
}

errors::Error WriteLegacyMessage(const HandlerRecord& h, netio::FdStream& conn, message::Message& m) {
  auto buf = Buffers().Get();
  // The whole message is assembled first, so a failure here sends the device nothing and assembly
  // does not use up the write deadline.
  if (auto r = m.Write(*buf); !r) return r.error();
  conn.SetWriteDeadline(Clock::now() + h.writeTimeout);
  auto [n, err] = conn.Write(buf->Bytes);
  return err;
}

}  // namespace orvane::gw::handler::detail
