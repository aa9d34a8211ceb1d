// The two records of the remote-terminal link and their coders.
//
// The server (quorvel/remote_terminal) writes `CardRequest` records and reads `CardResponse`
// records; the card holder (`admin fiscal-drive connect`) does the reverse. One request is
// outstanding at a time: the server writes a request and reads exactly one response. The
// records travel in the typed-record stream of stream.h, so their record and field names
// below are part of the wire.
//
// Length limits (also enforced on reading): a command is at most 261 bytes (a short command
// APDU: header, Lc, 255 data bytes, Le), a response at most 258 bytes (256 data bytes and the
// status word; an ATR is at most 33), an error message at most 1024 bytes.
//
// Ownership and thread safety as in stream.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/registrator/cardclient/stream.h"

namespace orvane::registrator::cardclient {

inline constexpr std::size_t kMaxCommand = 261;
inline constexpr std::size_t kMaxResponse = 258;
inline constexpr std::size_t kMaxErrorMessage = 1024;

// Server to card holder.
struct CardRequest {
  bool ATR = false;                   // true: send the card's answer to reset; Command is ignored
  std::vector<std::uint8_t> Command;  // one command APDU for the card

  friend bool operator==(const CardRequest&, const CardRequest&) = default;
};

// Card holder to server.
struct CardResponse {
  std::vector<std::uint8_t> Response;  // the ATR, or the card's answer with its status word
  std::string ErrorMessage;            // empty on success, else the card holder's error text

  friend bool operator==(const CardResponse&, const CardResponse&) = default;
};

// The wire descriptions.
extern const RecordDesc kCardRequest;
extern const RecordDesc kCardResponse;

class RecordEncoder {
 public:
  explicit RecordEncoder(codec::Writer& w) : enc_(w) {}
  // Writes one record in one write; a field over its limit fails before anything is written.
  errors::Result<> Encode(const CardRequest& r);
  errors::Result<> Encode(const CardResponse& r);

 private:
  Encoder enc_;
};

class RecordDecoder {
 public:
  explicit RecordDecoder(codec::Reader& r) : dec_(r) {}
  errors::Result<CardRequest> DecodeRequest();
  errors::Result<CardResponse> DecodeResponse();

 private:
  Decoder dec_;
};

// `text` cut to at most kMaxErrorMessage bytes, never inside a UTF-8 sequence.
std::string LimitErrorMessage(std::string text);

}  // namespace orvane::registrator::cardclient
