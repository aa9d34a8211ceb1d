/*
 * Fits format 3 into the flow it shares with the other legacy format. A policy struct supplies the
 * bus subjects, two switches and the read, error and answer functions, and the handler's methods
 * hand it to templates in legacy_flow.h. The answer step turns the bus reply into either an error
 * message or a message carrying the reply's files.
 */
#include "orvane/gw/handler/message3.h"

#include "orvane/bus/bus/subjects.h"
#include "orvane/gw/handler/legacy_flow.h"

namespace orvane::gw::handler {

namespace bus = ::orvane::bus::bus;
namespace message = ::orvane::gw::message;
namespace m3 = ::orvane::gw::message::message3;

namespace {

struct Format3 {
  using Message = m3::Message;
  static constexpr std::string_view kName = "message3";
  static constexpr std::string_view kSubject = bus::kMessage3Request;
  static constexpr std::string_view kReadErrorSubject = bus::kErrorMessage3Read;
  static constexpr bool kNormalBeforeRequest = false;
  static constexpr bool kAnswersTestTerminalID = false;

  static std::tuple<Message, std::size_t, errors::Error> ReadMessage(codec::Reader& r, int max_size, int max_records) {
    return m3::ReadMessage(r, max_size, max_records);
  }
  static Message ErrorMessage(std::string_view text) { return m3::NewErrorMessage(0, kMessage3ErrorType, text); }
  static Message Answer(const bus::LegacyMessage& reply, const codec::TerminalID& device_id) {
    return convertToMessage3Response(reply, device_id);
  }
};

// The view points into b and copies nothing, so it is valid only while b lives unchanged.
std::string_view Text(const bus::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::string Message3Handler::Handle(netio::FdStream& conn) const { return detail::HandleLegacy<Format3>(*this, conn); }

void Message3Handler::writeErrorCode(std::uint8_t /*code*/, std::string_view text, netio::FdStream& conn) const {
  detail::WriteLegacyError<Format3>(*this, conn, text);
}

bus::LegacyMessage convertMessage3Request(const message::Message& m) { return detail::ConvertLegacyRequest(m); }

m3::Message convertToMessage3Response(const bus::LegacyMessage& reply, const codec::TerminalID& device_id) {
  // Only the content decides. A server message type with empty content is ignored, so type 5, no
  // content and two files give an ordinary message with two entries.
  if (!reply.ServerMessageContent.empty()) {
    return m3::NewErrorMessage(0, reply.ServerMessageType, Text(reply.ServerMessageContent));
  }
  m3::Message out = m3::NewMessage(detail::AnswerTerminalID(reply, device_id), 0);
  detail::AddReplyFiles(out, reply);
  return out;
}

}  // namespace orvane::gw::handler
