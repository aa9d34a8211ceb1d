#include "orvane/gw/handler/message6.h"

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
  static constexpr bool kPrintValues = true;

  // The record decodes and lists the paths of the tags it does not know.
  static std::optional<Request> Decode(const tlv::TVS& tree, const std::string& remote, detail::Refusal& refusal) {
    Request r;
    tlv::UTags unknown;
    if (auto res = r.UnmarshalTLV(tree.front().TVs, message::RequestTag, unknown); !res) {
      logger::Tracef("failed to decode request from socket %v: %+v", remote, res.error());
      refusal = {detail::kStatusBadRequest, "-request-bad-tlv", "failed to decode tlv request", "error",
                 res.error().Text()};
      return std::nullopt;
    }
    if (!unknown.empty()) {
      const errors::Error err =
          errors::Errorf("found unrecognized tlv tag oid (%v) in the request from socket %v", unknown.String(), remote);
      logger::Tracef("%v", err.Text());
      refusal = {detail::kStatusBadSyntax, "-request-unrecognized-tlv-tag", "found unrecognized tlv tag oid", "error",
                 err.Text()};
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
