// The serving of one connection of the legacy formats 3 and 4, written once over a format's
// traits. The two formats share every step; format 4 differs in its message type, its names, its
// error message (the whole text as server message, not a cut 16-byte entry), in answering a
// refused test terminal id, in publishing "ip.stats" "normal" right after the screening, and in
// how a reply becomes the answer (message3.h, message4.h).
//
// A format's traits `F` give:
//   Message                        message3::Message, message4::Message
//   kName                          "message3", "message4": close reasons, labels, logs
//   kSubject, kReadErrorSubject    the bus subjects of its requests and of an unreadable message
//   kNormalBeforeRequest           publish "normal" after the screening (else after the reply)
//   kAnswersTestTerminalID         write an error message to a refused test terminal id
//   ReadMessage(reader, cap, max)  the format's reader, after the version byte
//   ErrorMessage(text)             the handler's own error message of the format
//   Answer(reply, device_id)       the answer of a decoded reply
//
// A message of more entries than the handler takes is refused from its header: the reader stops
// after the sizes (message3::ErrTooManyRecords), so its data is never read nor held; the device
// gets the same refusal as for any such message.
//
// Internal to package handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/pubsub/subscription.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/gw/handler/flow.h"
#include "orvane/gw/handler/handler.h"
#include "orvane/gw/message/message.h"
#include "orvane/gw/message/message3/basic_message.h"

namespace orvane::gw::handler::detail {

// The most entries one legacy message may carry.
inline constexpr int kMaxLegacyEntries = 128;
inline constexpr std::string_view kTooManyEntriesText = "Data count must be less or equal 128";
inline constexpr std::string_view kTestTerminalText = "Fiscal Drive is TEST version and will not accept receipt files";

// The bus request of a read message: version, terminal id text, local time, sender id and one
// file per entry in order; the server message stays empty.
bus::LegacyMessage ConvertLegacyRequest(const message::Message& m);

// The terminal id of an answer: the reply's text parsed, or the device's own id when the text
// does not parse.
codec::TerminalID AnswerTerminalID(const bus::LegacyMessage& reply, const codec::TerminalID& device_id);

// Appends one entry per reply file, in order: its type, its data, an empty transient tag and
// the transient version 0x200.
void AddReplyFiles(message::Message& answer, const bus::LegacyMessage& reply);

// Encodes `m` into a pooled buffer and writes it to the connection in one write under the
// record's write deadline.
errors::Error WriteLegacyMessage(const HandlerRecord& h, netio::FdStream& conn, message::Message& m);

// The handler's own error message with `text`; a failed write is logged at warn level.
template <class F>
void WriteLegacyError(const HandlerRecord& h, netio::FdStream& conn, std::string_view text) {
  auto m = F::ErrorMessage(text);
  if (auto err = WriteLegacyMessage(h, conn, m); !err.IsNil()) {
    logger::Warnf("write error socket %v: %+v", PeerOf(conn).Addr, err);
  }
}

// Serves one connection after its version byte; returns the close reason.
template <class F>
std::string HandleLegacy(const HandlerRecord& h, netio::FdStream& conn) {
  const Peer peer = PeerOf(conn);
  pubsub::Bus& bus = *h.buz;
  auto fail = [&](std::string_view reason, const std::string& label) {
    ReadMessageErrorCount().Inc({label});
    return Named<F>("", reason);
  };

  const auto read_start = Clock::now();
  auto [m, n, err] = F::ReadMessage(conn, h.maxMessageSize, kMaxLegacyEntries);
  MessageReadDuration().ObserveDuration({}, Clock::now() - read_start);
  // Read up to its sizes: refused below for its count.
  if (errors::Is(err, message::message3::ErrTooManyRecords)) err = errors::Error();
  if (!err.IsNil()) {
    logger::Tracef("read error socket %v: %+v", peer.Addr, err);
    sendToErrorQueue(bus, F::kReadErrorSubject, peer.Addr, err, {});
    WriteLegacyError<F>(h, conn, err.Text());
    logger::Warnf(Named<F>("failed decode ", " from %v: %v"), peer.Addr, err);
    std::string reason = Named<F>("", "-decode-error");
    PublishIPStats(bus, peer.IP, reason, {{"error", err.Text()}});
    return reason;
  }

  HandlingTime timing(Named<F>("handle-", ""));
  const codec::TerminalID device_id = m.TerminalID();
  const std::string terminal_id = device_id.String();

  if (m.ReceiptCount() > kMaxLegacyEntries) {
    WriteLegacyError<F>(h, conn, kTooManyEntriesText);
    std::string reason = fail("-too-many-files", "too many files");
    PublishIPStats(bus, peer.IP, reason, {{"terminal-id", terminal_id}});
    return reason;
  }
  if (terminal_id == kTestTerminalID && !h.AllowTestTerminalID) {
    if constexpr (F::kAnswersTestTerminalID) WriteLegacyError<F>(h, conn, kTestTerminalText);
    std::string reason = fail("-test-terminalid", "test terminal id was used");
    PublishIPStats(bus, peer.IP, reason, {{"terminal-id", terminal_id}});
    return reason;
  }
  if constexpr (F::kNormalBeforeRequest) PublishIPStats(bus, peer.IP, "normal", {{"terminal-id", terminal_id}});

  // Each copy of the entries goes once the next one is made.
  auto request = ConvertLegacyRequest(m);
  m = typename F::Message();
  auto body = bus::Marshal(request);
  request = bus::LegacyMessage();
  if (!body) return fail("-bson-error", "failed to marshal bson request");

  auto reply = CallProcess<F>(h, conn, peer, std::move(*body));
  if (!reply) return reply.error();
  auto decoded = bus::Unmarshal<bus::LegacyMessage>((*reply)->GetBody());
  reply->reset();
  if (!decoded) {
    logger::Warnf(Named<F>("failed to unmarshal ", " response bson from %v: %v"), peer.Addr, decoded.error());
    return fail("-reponse-bson-error", "failed to unmarshal bson response");
  }

  if constexpr (!F::kNormalBeforeRequest) PublishIPStats(bus, peer.IP, "normal", {{"terminal-id", terminal_id}});

  auto answer = F::Answer(*decoded, device_id);
  decoded = bus::LegacyMessage();
  if (auto werr = WriteLegacyMessage(h, conn, answer); !werr.IsNil()) {
    logger::Warnf(Named<F>("failed to ", Named<F>(" ", " response to %v: %v")), peer.Addr, werr);
    return fail("-reponse-write-error", Named<F>("failed to write ", " response"));
  }
  return "normal";
}

}  // namespace orvane::gw::handler::detail
