/*
 * Carries the part of the record codec that needs no record type. The decoder templates hand the
 * value of one element to a reader, which checks it, stores it or returns an error. The validators
 * turn presence flags into errors, and FormatLines chooses the text form by verb.
 */
#include "orvane/gw/message/message6/record_codec.h"

#include "orvane/gw/message/frame.h"

namespace orvane::gw::message::message6::detail {

namespace bcd = ::orvane::common::lib::bcd;

errors::Result<void> ReadByteField(Value v, std::uint8_t& out, std::string_view msg) {
  // Checking the length first keeps v[0] from being read on an empty value, and a refused value
  // leaves `out` unchanged.
  if (v.size() != 1) return errors::Errorsf(ErrBadMessageTlvSyntax(), msg, v.size());
  out = v[0];
  return {};
}

errors::Result<void> ReadTextField(Value v, std::string& out, std::size_t limit, std::string_view msg) {
  // The limit itself is allowed: with 32, a value of 32 bytes passes and 33 fails.
  if (v.size() > limit) return errors::Errorsf(ErrBadMessageTlvSyntax(), msg, v.size(), limit);
  out.assign(v.begin(), v.end());
  return {};
}

errors::Result<void> ReadBytesField(Value v, std::vector<std::uint8_t>& out, std::size_t limit, std::string_view msg) {
  if (v.size() > limit) return errors::Errorsf(ErrBadMessageTlvSyntax(), msg, v.size(), limit);
  return ReadBytesField(v, out);
}

errors::Result<void> ReadBytesField(Value v, std::vector<std::uint8_t>& out) {
  out.assign(v.begin(), v.end());
  return {};
}

errors::Result<void> ReadTerminalID(Value v, codec::TerminalID& out) {
  // On failure TRY returns early with the context added, and Limit shortens the value printed
  // there.
  out = TRY(codec::NewTerminalID(v), "bad terminal id value %x", errors::Limit(v));
  return {};
}

errors::Result<void> ReadLocalTime(Value v, std::optional<std::chrono::sys_seconds>& out) {
  out = TRY(bcd::UnpackTime(v), "bad local time value %x", errors::Limit(v));
  return {};
}

// Both flags are checked regardless, so a caller learns of two missing fields at once.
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
      // Without a width the indent is empty.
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
