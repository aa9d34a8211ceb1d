/*
 * Fits format 4 into the shared legacy flow through the same kind of policy struct that format 3
 * uses, here with both switches on. The templates in legacy_flow.h run the exchange and call the
 * struct for what depends on the format. A format-4 message has room for a server message beside
 * its entries, so the answer keeps both the reply's text and its files.
 */
#include "orvane/gw/handler/message4.h"

#include "orvane/bus/bus/subjects.h"
#include "orvane/gw/handler/legacy_flow.h"

namespace orvane::gw::handler {

namespace bus = ::orvane::bus::bus;
namespace message = ::orvane::gw::message;
namespace m4 = ::orvane::gw::message::message4;

namespace {

struct Format4 {
  using Message = m4::Message;
  static constexpr std::string_view kName = "message4";
  static constexpr std::string_view kSubject = bus::kMessage4Request;
  static constexpr std::string_view kReadErrorSubject = bus::kErrorMessage4Read;
  static constexpr bool kNormalBeforeRequest = true;
  static constexpr bool kAnswersTestTerminalID = true;

  static std::tuple<Message, std::size_t, errors::Error> ReadMessage(codec::Reader& r, int max_size, int max_records) {
    return m4::ReadMessage(r, max_size, max_records);
  }
  static Message ErrorMessage(std::string_view text) { return m4::NewErrorMessage(0, kMessage4ErrorType, text); }
  static Message Answer(const bus::LegacyMessage& reply, const codec::TerminalID& device_id) {
    return convertToMessage4Response(reply, device_id);
  }
};

}  // namespace

std::string Message4Handler::Handle(netio::FdStream& conn) const { return detail::HandleLegacy<Format4>(*this, conn); }

void Message4Handler::writeErrorCode(std::uint8_t /*code*/, std::string_view text, netio::FdStream& conn) const {
  detail::WriteLegacyError<Format4>(*this, conn, text);
}

bus::LegacyMessage convertMessage4Request(const message::Message& m) { return detail::ConvertLegacyRequest(m); }

m4::Message convertToMessage4Response(const bus::LegacyMessage& reply, const codec::TerminalID& device_id) {
  m4::Message out = m4::NewMessage(detail::AnswerTerminalID(reply, device_id), 0);
  // There is no early return here, unlike format 3: the files are added whether or not there is
  // content. A type without content sets nothing.
  if (!reply.ServerMessageContent.empty()) out.SetServerMessage(reply.ServerMessageType, reply.ServerMessageContent);
  detail::AddReplyFiles(out, reply);
  return out;
}

}  // namespace orvane::gw::handler
