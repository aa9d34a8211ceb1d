// The serving of one connection of formats 6 and 5, written once over a format's traits (the
// two formats differ only in their frame and record types, their names, how a request's
// foreign tags are found, and whether its leaves are printed at trace level).
//
// A format's traits `F` give:
//   Frame, Request, Response, File  the frame and record types of the format
//   kVersion                        the version byte (6, 5)
//   kName                           "message6", "message5": close reasons, labels, logs
//   kSubject                        the bus subject of its requests (bus::kMessage6Request, ...)
//   kPrintValues                    print the request's leaves at trace level
//   Decode(value, root, remote, refusal, keep_files)
//                                   the request of the 8A element `root` (checked, viewed in
//                                   place in the frame's `value`), keeping at most `keep_files`
//                                   files, or nullopt with the refusal filled (status 100 or
//                                   101, its reason and label); frees `value` as soon as it is
//                                   read, before a refusal's text is made
//
// Memory follows the bytes: the frame's value is read as it arrives, checked and decoded in
// place (tlv::DecodeView) with no memory per element, and a request of more files than it may
// carry keeps none of them while it is checked (so its refusal comes where the order of the
// checks puts it).
//
// Internal to package handler.
#pragma once

#include <stdio.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/bus/reqrep.h"
#include "orvane/bus/pubsub/subscription.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/gw/handler/handler.h"
#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message6/layout.h"

namespace orvane::gw::handler::detail {

namespace bus = ::orvane::bus::bus;
namespace tlv = ::orvane::common::lib::tlv;
namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;
namespace message = ::orvane::gw::message;

using Clock = std::chrono::steady_clock;

// The status codes the gateway writes itself.
inline constexpr std::uint8_t kStatusBadSyntax = 100;
inline constexpr std::uint8_t kStatusBadRequest = 101;
inline constexpr std::uint8_t kStatusTooBig = 102;
inline constexpr std::uint8_t kStatusBadCRC = 103;
inline constexpr std::uint8_t kStatusTooManyFiles = 104;
inline constexpr std::uint8_t kStatusTestTerminalID = 11;

// The most files one request may carry.
inline constexpr std::size_t kMaxFiles = 64;
inline constexpr std::string_view kTestTerminalID = "ZZ000000000000";

// A refused request: the status answered, the close reason after the format's name, the
// metric label ("" for none) and the extra "ip.stats" header (key "" for none).
struct Refusal {
  std::uint8_t Status = 0;
  std::string Reason;  // "-bad-syntax", ...
  std::string Label;
  std::string ExtraKey;
  std::string ExtraValue;
};

// Texts of the format: `F::kName` put in front of, or into, a fixed text.
template <class F>
std::string Named(std::string_view before, std::string_view after) {
  std::string s(before);
  s += F::kName;
  s += after;
  return s;
}

// The files of a request as the bus carries them, each written anew in TLV form.
template <class FileT>
errors::Result<std::vector<bus::File>> ConvertFiles(const std::vector<FileT>& files) {
  std::vector<bus::File> out;
  out.reserve(files.size());
  for (const FileT& f : files) {
    bus::File b;
    b.Type = static_cast<bus::FileType>(f.Type);
    b.Version = f.Version;
    b.Header = f.Header;
    b.Body = f.Body;
    b.CryptoParamSet = f.CryptoParamSet;
    b.Tag = f.Tag;
    codec::BufferWriter w;
    auto [n, err] = f.Write(w);
    if (!err.IsNil()) return err;
    b.TlvEncodedFile = std::move(w.Bytes);
    out.push_back(std::move(b));
  }
  return out;
}

template <class RequestT>
errors::Result<bus::Request> ConvertRequest(const RequestT& r, std::uint8_t version) {
  bus::Request out;
  out.Version = version;
  out.TerminalID = r.TerminalID.String();
  if (r.LocalTime) out.LocalTime = std::chrono::time_point_cast<std::chrono::milliseconds>(*r.LocalTime);
  if (r.SenderInfo) out.SenderInfo = bus::SenderInfo{r.SenderInfo->Name, r.SenderInfo->SN, r.SenderInfo->Version};
  out.Files = TRY(ConvertFiles(r.Files));
  return out;
}

// The device response of the bus reply: the status info when the reply has one, and one
// acknowledgement per entry of the reply, in its order.
template <class ResponseT>
ResponseT ConvertResponse(const bus::Response& r) {
  ResponseT out;
  if (r.StatusInfo) {
    auto& s = out.StatusInfo.emplace();
    s.StatusCode = r.StatusInfo->StatusCode;
    s.ReasonCode = r.StatusInfo->ReasonCode;
    s.Notice = r.StatusInfo->Notice;
  }
  out.AckFiles.reserve(r.AckFiles.size());
  for (const bus::AckFile& a : r.AckFiles) {
    auto& d = out.AckFiles.emplace_back();
    d.Status = a.Status;
    d.Header = a.Header;
    d.Body = a.Body;
    d.Tag = a.Tag;
  }
  return out;
}

// The bus reply's `Response`. An acknowledgement entry that is null (an empty slot of the API's
// list) is taken as an acknowledgement with status 2 (failed) and nothing else, so that the
// device keeps that file and sends it again.
errors::Result<bus::Response> DecodeReply(std::span<const std::uint8_t> body);

// Frames `response` (version, tag 8B, CRC-32C) in pooled buffers and writes it to the
// connection in one write under the record's write deadline.
template <class F>
errors::Error WriteResponse(const HandlerRecord& h, netio::FdStream& conn, const typename F::Response& response) {
  auto body = Buffers().Get();
  auto frame = Buffers().Get();
  if (auto [n, err] = response.Write(*body); !err.IsNil()) return err;
  typename F::Frame m;
  m.Version = F::kVersion;
  m.TlvTag = message::ResponseTag;
  m.TlvBody = std::move(body->Bytes);
  auto [n, err] = m.Write(*frame);
  body->Bytes = std::move(m.TlvBody);  // back into the pooled buffer, with its capacity
  if (!err.IsNil()) return err;
  conn.SetWriteDeadline(Clock::now() + h.writeTimeout);
  auto [written, werr] = conn.Write(frame->Bytes);
  return werr;
}

// A response that carries only `code`. A failed write is logged; the caller goes on.
template <class F>
void WriteStatusCode(const HandlerRecord& h, std::uint8_t code, netio::FdStream& conn) {
  typename F::Response r;
  r.StatusInfo.emplace().StatusCode = code;
  if (auto err = WriteResponse<F>(h, conn, r); !err.IsNil()) {
    logger::Warnf("write error socket %v: %+v", PeerOf(conn).Addr, err);
  }
}

// The files (8F elements) of a request.
inline std::size_t CountFiles(const tlv::TVView& root) {
  std::size_t n = 0;
  for (const tlv::TVView& e : root.TVs) n += e.Tag == message::message6::layout::kFile ? 1 : 0;
  return n;
}

// Prints every leaf of the request on standard output, one "%+v\n" line of its path and value
// each, in pieces of at most 64 KiB, the whole under the stream's lock.
inline void PrintLeaves(const tlv::TVView& root) {
  constexpr std::size_t kPiece = 64 << 10;
  std::string out;
  ::flockfile(stdout);
  tlv::EachLeaf(root, [&](const tlv::OID& path, const tlv::TVView& leaf) {
    out += format::Sprintf("%+v\n", tlv::OIDValue{{}, path, leaf.Value});
    if (out.size() >= kPiece) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
    return true;
  });
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

// Observes the time from its making to its end in "method_process_duration_seconds".
class HandlingTime {
 public:
  explicit HandlingTime(std::string method) : method_(std::move(method)) {}
  ~HandlingTime() { MethodProcessDuration().ObserveDuration({method_}, Clock::now() - start_); }
  HandlingTime(const HandlingTime&) = delete;
  HandlingTime& operator=(const HandlingTime&) = delete;

 private:
  std::string method_;
  Clock::time_point start_ = Clock::now();
};

// The request `body` of format `F` sent, once `Admit` lets it, to "<name>.request" with the
// device address and a new "id", and its reply waited for at most the process deadline. A
// failure is logged at warn level, counted in "read_message_error_count" and given as the close
// reason: not admitted, not sent or not answered "<name>-request-send-error"; a reply "error"
// as `translateErrorMessage` names it. The one call of every format (legacy_flow.h too).
template <class F>
std::expected<pubsub::MessagePtr, std::string> CallProcess(const HandlerRecord& h, const netio::FdStream& conn,
                                                           const Peer& peer, bus::Bytes body) {
  auto send_error = [&](const errors::Error& err) {
    logger::Warnf(Named<F>("failed to send ", " request from %v: %v"), peer.Addr, err);
    ReadMessageErrorCount().Inc({"failed to send request"});
    return std::unexpected(Named<F>("", "-request-send-error"));
  };
  if (errors::Error stopping = Admit(h, conn); !stopping.IsNil()) return send_error(stopping);
  const bus::CallHeaders headers{.ClientAddr = peer.Addr, .ID = pubsub::NewRequestID(), .KeepEmptyAddr = true};
  auto reply = bus::RequestReply(*h.buz, F::kSubject, headers, std::move(body), h.messageProcessDeadline);
  if (reply) return std::move(*reply);
  const errors::Error& e = reply.error().err;
  if (reply.error().kind != bus::Failure::ErrorReply) return send_error(e);
  auto [reason, label] = translateErrorMessage(e, Named<F>("", "-request-process-"), "failed to process request");
  logger::Warnf(Named<F>("failed to process ", " request from %v: %v"), peer.Addr, e);
  ReadMessageErrorCount().Inc({label});
  return std::unexpected(std::move(reason));
}

// Serves one connection after its version byte; returns the close reason.
template <class F>
std::string Handle(const HandlerRecord& h, netio::FdStream& conn) {
  const Peer peer = PeerOf(conn);
  pubsub::Bus& bus = *h.buz;

  // The status answer, the count, "ip.stats" and the close reason of a refused request.
  auto refuse = [&](Refusal&& r) {
    WriteStatusCode<F>(h, r.Status, conn);
    if (!r.Label.empty()) ReadMessageErrorCount().Inc({r.Label});
    std::string reason = Named<F>("", r.Reason);
    if (r.ExtraKey.empty()) {
      PublishIPStats(bus, peer.IP, reason);
    } else {
      PublishIPStats(bus, peer.IP, reason, r.ExtraKey, std::move(r.ExtraValue));
    }
    return reason;
  };
  // A failure after the checks: no answer and no "ip.stats".
  auto fail = [&](std::string_view reason, std::string_view label) {
    ReadMessageErrorCount().Inc({std::string(label)});
    return Named<F>("", reason);
  };

  typename F::Frame m;
  const auto read_start = Clock::now();
  auto [n, err] = m.Read(conn, h.maxMessageSize, true);
  MessageReadDuration().ObserveDuration({}, Clock::now() - read_start);
  if (!err.IsNil()) {
    logger::Tracef("read error socket %v: %+v", peer.Addr, err);
    if (errors::Is(err, message::ErrBadMessageCRC32)) {
      return refuse({kStatusBadCRC, "-decode-error", "bad message crc32", "error", err.Text()});
    }
    if (errors::Is(err, message::ErrTooBigTlvDataSize)) {
      return refuse({kStatusTooBig, "-decode-error", "too big message", "error", err.Text()});
    }
    logger::Warnf(Named<F>("failed decode ", " from %v: %v"), peer.Addr, err);
    return refuse({kStatusBadRequest, "-decode-error", "", "error", err.Text()});
  }

  HandlingTime timing(Named<F>("handle-", ""));

  if (m.TlvTag != message::RequestTag) return refuse({kStatusBadSyntax, "-bad-syntax", "bad message syntax", "", ""});

  // The request element as the frame carries it, checked and read in place (no copy, no tree).
  auto root = tlv::DecodeView(message::RequestTag, m.TlvBody);
  if (!root) {
    logger::Tracef("failed to decode tlv request from socket %v: %+v", peer.Addr, root.error());
    return refuse({kStatusBadRequest, "-bad-tlv-body", "failed to decode tlv request", "error", root.error().Text()});
  }

  if constexpr (F::kPrintValues) {
    if (logger::GetLevel() > 5) {
      logger::Tracef("tlv request struct values list from socket %v", peer.Addr);
      PrintLeaves(*root);
    }
  }

  // A request of too many files keeps none while it is checked; it is refused below.
  const std::size_t files = CountFiles(*root);
  Refusal refusal;
  std::optional<typename F::Request> req =
      F::Decode(m.TlvBody, *root, peer.Addr, refusal, files > kMaxFiles ? 0 : files);
  if (!req) return refuse(std::move(refusal));

  if (auto invalid = req->Validate(); !invalid.empty()) {
    for (const auto& e : invalid) logger::Tracef("failed to validate request from socket %v: %+v", peer.Addr, e);
    return refuse({kStatusBadRequest, "-request-invalid", "failed to validate tlv request", "error", invalid.front().Text()});
  }

  const std::string terminal_id = req->TerminalID.String();
  if (files > kMaxFiles) {
    return refuse({kStatusTooManyFiles, "-request-too-many-files", "too many files", "terminal-id", terminal_id});
  }
  if (terminal_id == kTestTerminalID && !h.AllowTestTerminalID) {
    return refuse({kStatusTestTerminalID, "-request-test-terminalid", "test terminal id was used", "terminal-id",
                   terminal_id});
  }

  auto body = [&]() -> errors::Result<bus::Bytes> { return bus::Marshal(TRY(ConvertRequest(*req, F::kVersion))); }();
  if (!body) return fail("-request-bson-error", "failed to marshal bson request");
  req.reset();  // the request's bytes are in the body now

  auto reply = CallProcess<F>(h, conn, peer, std::move(*body));
  if (!reply) return reply.error();
  auto response = DecodeReply((*reply)->GetBody());
  if (!response) {
    logger::Warnf(Named<F>("failed to unmarshal ", " response bson from %v: %v"), peer.Addr, response.error());
    return fail("-reponse-bson-error", "failed to unmarshal bson response");
  }

  PublishIPStats(bus, peer.IP, "normal", {{"terminal-id", terminal_id}});

  if (auto werr = WriteResponse<F>(h, conn, ConvertResponse<typename F::Response>(*response)); !werr.IsNil()) {
    logger::Warnf(Named<F>("failed to ", Named<F>(" ", " response to %v: %v")), peer.Addr, werr);
    return fail("-reponse-write-error", Named<F>("failed to write ", " response"));
  }
  return "normal";
}

}  // namespace orvane::gw::handler::detail
