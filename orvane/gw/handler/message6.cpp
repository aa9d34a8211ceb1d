#include "orvane/gw/handler/message6.h"

#include "orvane/bus/bus/subjects.h"
#include "orvane/gw/handler/flow.h"

namespace orvane::gw::handler {

namespace bus = ::orvane::bus::bus;
namespace tlv = ::orvane::common::lib::tlv;
namespace logger = ::orvane::common::lib::logger;
namespace message = ::orvane::gw::message;

namespace {

namespace m6 = ::orvane::gw::message::message6;

struct Format6 {
  using Frame = message::Message6;
  using Request = m6::Request;
  using Response = m6::Response;
  static constexpr std::uint8_t kVersion = 6;
  static constexpr std::string_view kName = "message6";
  static constexpr std::string_view kSubject = bus::kMessage6Request;
  static constexpr bool kPrintValues = true;

  // The record decodes and lists the paths of the tags it does not know.
  // The unknown paths are kept in two bytes each; their text (six bytes each) is made once the
  // frame's value is gone, in place in the refusal's text, which goes on to "ip.stats" by move.
  static std::optional<Request> Decode(std::vector<std::uint8_t>& value, const tlv::TVView& root,
                                      const std::string& remote, detail::Refusal& refusal, std::size_t keep_files) {
    Request r;
    tlv::UTagPairs unknown;
    auto res = r.UnmarshalTLV(root.TVs, message::RequestTag, unknown, keep_files);
    std::vector<std::uint8_t>().swap(value);
    if (!res) {
      logger::Tracef("failed to decode request from socket %v: %+v", remote, res.error());
      refusal = {detail::kStatusBadRequest, "-request-bad-tlv", "failed to decode tlv request", "error",
                 res.error().Text()};
      return std::nullopt;
    }
    if (!unknown.empty()) {
      // "found unrecognized tlv tag oid (%v) in the request from socket %v", made in one buffer
      // of its size (it may hold a million paths).
      constexpr std::string_view kBefore = "found unrecognized tlv tag oid (", kAfter = ") in the request from socket ";
      std::string text;
      text.reserve(kBefore.size() + unknown.TextSize() + kAfter.size() + remote.size());
      text.append(kBefore);
      unknown.AppendTo(text);
      unknown = tlv::UTagPairs();
      text.append(kAfter).append(remote);
      logger::Tracef("%v", text);
      refusal = {detail::kStatusBadSyntax, "-request-unrecognized-tlv-tag", "found unrecognized tlv tag oid", "error",
                 std::move(text)};
      return std::nullopt;
    }
    return r;
  }
};

}  // namespace

std::string Message6Handler::Handle(netio::FdStream& conn) const { return detail::Handle<Format6>(*this, conn); }

void Message6Handler::writeStatusCode(std::uint8_t code, netio::FdStream& conn) const {
  detail::WriteStatusCode<Format6>(*this, code, conn);
}

errors::Result<bus::Request> convertMessage6Request(const m6::Request& r) { return detail::ConvertRequest(r, 6); }

errors::Result<std::vector<bus::File>> convertMessage6Files(const std::vector<m6::File>& files) {
  return detail::ConvertFiles(files);
}

}  // namespace orvane::gw::handler
