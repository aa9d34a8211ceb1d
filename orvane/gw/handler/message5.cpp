/*
 * Supplies the format-5 parts of the request flow in flow.h: names, subject, record types and a
 * decoder that makes two passes over the parsed request. The first pass refuses unknown tags by
 * path, the second fills the record. Either failure fills in the refusal and returns no request.
 * The handler's methods and the two converters forward to shared code.
 */
#include "orvane/gw/handler/message5.h"

#include "orvane/bus/bus/subjects.h"
#include "orvane/gw/handler/flow.h"

namespace orvane::gw::handler {

namespace bus = ::orvane::bus::bus;
namespace tlv = ::orvane::common::lib::tlv;
namespace logger = ::orvane::common::lib::logger;
namespace message = ::orvane::gw::message;

namespace {

namespace m5 = ::orvane::gw::message::message5;

struct Format5 {
  using Frame = message::Message5;
  using Request = m5::Request;
  using Response = m5::Response;
  static constexpr std::uint8_t kVersion = 5;
  static constexpr std::string_view kName = "message5";
  static constexpr std::string_view kSubject = bus::kMessage5Request;
  static constexpr bool kPrintValues = false;

  // Every leaf path must be one the format knows; then the record decodes.
  static std::optional<Request> Decode(std::vector<std::uint8_t>& value, const tlv::TVView& root,
                                      const std::string& remote, detail::Refusal& refusal, std::size_t keep_files) {
    // Swapping with an empty vector gives up the buffer itself, which clear need not do. The guard
    // runs on every return, refusals included, and only after the result has been built from r.
    struct Free {
      std::vector<std::uint8_t>& value;
      ~Free() { std::vector<std::uint8_t>().swap(value); }
    } free_value{value};
    // The first leaf path in document order that the format does not know.
    std::string foreign;
    tlv::EachLeaf(root, [&](const tlv::OID& path, const tlv::TVView&) {
      std::string text = path.String();
      if (m5::RequestV5TagNames.contains(text)) return true;
      foreign = std::move(text);
      return false;
    });
    // Empty means that no foreign path was found. A request without content still yields one,
    // because the root then counts as a leaf: 8a.
    if (!foreign.empty()) {
      const errors::Error err =
          errors::Errorf("found unrecognized tlv tag oid %v in the request from socket %v", foreign, remote);
      logger::Tracef("%v", err.Text());
      refusal = {detail::kStatusBadSyntax, "-request-unrecognized-tlv-tag", "found unrecognized tlv tag oid", "error",
                 err.Text()};
      return std::nullopt;
    }
    Request r;
    // A known path can still carry a bad value: a file type of the two bytes 01 02 passes the walk
    // above and fails here, with status 101 and not 100.
    if (auto res = r.Decode(root.TVs, keep_files); !res) {
      logger::Tracef("failed to decode request from socket %v: %+v", remote, res.error());
      refusal = {detail::kStatusBadRequest, "-request-bad-tlv", "failed to decode tlv request", "error",
                 res.error().Text()};
      return std::nullopt;
    }
    return r;
  }
};

}  // namespace

std::string Message5Handler::Handle(netio::FdStream& conn) const { return detail::Handle<Format5>(*this, conn); }

void Message5Handler::writeStatusCode(std::uint8_t code, netio::FdStream& conn) const {
  detail::WriteStatusCode<Format5>(*this, code, conn);
}

errors::Result<bus::Request> convertMessage5Request(const m5::Request& r) { return detail::ConvertRequest(r, 5); }

errors::Result<std::vector<bus::File>> convertMessage5Files(const std::vector<m5::File>& files) {
  return detail::ConvertFiles(files);
}

}  // namespace orvane::gw::handler
