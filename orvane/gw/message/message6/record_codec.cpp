#include "orvane/gw/message/message6/record_codec.h"

#include "orvane/gw/message/frame.h"

namespace orvane::gw::message::message6::detail {

namespace bcd = ::orvane::common::lib::bcd;

errors::Result<void> ReadByteField(const tlv::TV& tv, std::uint8_t& out, std::string_view msg) {
  if (tv.Value.size() != 1) return errors::Errorsf(ErrBadMessageTlvSyntax(), msg, tv.Value.size());
  out = tv.Value[0];
  return {};
}

errors::Result<void> ReadTextField(const tlv::TV& tv, std::string& out, std::size_t limit, std::string_view msg) {
  if (tv.Value.size() > limit) return errors::Errorsf(ErrBadMessageTlvSyntax(), msg, tv.Value.size(), limit);
  out.assign(tv.Value.begin(), tv.Value.end());
  return {};
}

errors::Result<void> ReadBytesField(const tlv::TV& tv, std::vector<std::uint8_t>& out, std::size_t limit,
                                    std::string_view msg) {
  if (tv.Value.size() > limit) return errors::Errorsf(ErrBadMessageTlvSyntax(), msg, tv.Value.size(), limit);
  return ReadBytesField(tv, out);
}

errors::Result<void> ReadBytesField(const tlv::TV& tv, std::vector<std::uint8_t>& out) {
  out.assign(tv.Value.begin(), tv.Value.end());
  return {};
}

errors::Result<void> ReadTerminalID(const tlv::TV& tv, codec::TerminalID& out) {
  out = TRY(codec::NewTerminalID(tv.Value), "bad terminal id value %x", errors::Limit(tv.Value));
  return {};
}

errors::Result<void> ReadLocalTime(const tlv::TV& tv, std::optional<std::chrono::sys_seconds>& out) {
  out = TRY(bcd::UnpackTime(tv.Value), "bad local time value %x", errors::Limit(tv.Value));
  return {};
}

std::vector<errors::Error> ValidateRequest(bool has_terminal_id, bool has_local_time) {
  std::vector<errors::Error> errs;
  if (!has_terminal_id) errs.push_back(errors::Errorsf(ErrBadMessageTlvSyntax(), "field terminal id is not found"));
  if (!has_local_time) errs.push_back(errors::Errorsf(ErrBadMessageTlvSyntax(), "field local time is not found"));
  return errs;
}

std::vector<errors::Error> ValidateResponse(bool has_status_info) {
  std::vector<errors::Error> errs;
  if (!has_status_info) errs.push_back(errors::Errorsf(ErrBadMessageTlvSyntax(), "field status info is not found"));
  return errs;
}

void FormatLines(format::State& st, char verb, const std::function<std::string(std::string_view indent)>& lines) {
  switch (verb) {
    case 's':
    case 'v':
      st.Write(lines(std::string(static_cast<std::size_t>(st.HasWidth() ? st.width : 0), ' ')));
      break;
    case 'q':
      st.Write(format::Quote(lines("")));
      break;
    default:
      break;
  }
}

}  // namespace orvane::gw::message::message6::detail
