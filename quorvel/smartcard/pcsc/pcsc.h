// A small client of the PC/SC daemon's own socket protocol (no PC/SC library involved).
//
// `PCSCLiteClient` performs exactly six requests over one stream connection to the daemon:
// establish a context, release it, read the reader-state table, connect a card, disconnect it
// and transmit one command. The byte layout of every request lives in wire.h.
//
// Every exchange is bounded: each request (write and reply) must finish within
// `RequestTimeout`; every reply is read to its exact length; an answer longer than the caller's
// receive buffer is refused, never copied past it. A reply that breaks the protocol (too long,
// cut off, late) leaves the stream out of step, so the client closes its connection and every
// later request fails.
//
// Errors: a non-zero daemon return code becomes the request's message with the code's PC/SC
// name (smartcard::PCSCErrorString: "cant connect to card: SCARD_W_UNRESPONSIVE_CARD"); a socket failure is returned as the
// socket layer reported it.
//
// Thread safety: none. A client carries one request at a time and belongs to one task (the
// terminal layer's lock keeps card work in sequence). The settings below are written once at
// start-up (or by a test before the first use) and only read afterwards.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/netio/fd_stream.h"
#include "quorvel/smartcard/pcsc/wire.h"

namespace quorvel::smartcard::pcsc {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;

// The daemon's socket.
inline std::string SocketPath = "/var/run/pcscd/pcscd.comm";
// Longest time one request (connect, write and the whole reply) may take.
inline std::chrono::milliseconds RequestTimeout{60'000};

// One record of the reader-state table (a copy; the client keeps its own table).
class Reader {
 public:
  // The name bytes up to the first zero byte (all 128 when there is none).
  std::string Name() const;
  // Both the present (0x04) and the powered (0x10) bit are set.
  bool IsCardPresent() const;
  // The first CardAtrLength bytes of CardAtr; an error when the length exceeds the field.
  errors::Result<std::vector<std::uint8_t>> ATR() const;
  // A multi-line debug text of the record.
  std::string String() const;

  wire::ReaderState state{};
};

class PCSCLiteClient {
 public:
  // Takes ownership of a connected stream socket.
  explicit PCSCLiteClient(int fd);
  ~PCSCLiteClient();
  PCSCLiteClient(const PCSCLiteClient&) = delete;
  PCSCLiteClient& operator=(const PCSCLiteClient&) = delete;

  // A new daemon context in `scope` (the system scope by default).
  errors::Result<std::uint32_t> EstablishContext(std::uint32_t scope = wire::kScopeSystem);
  errors::Result<> ReleaseContext(std::uint32_t context);

  // Reads the reader-state table; returns the number of leading records with a name. A failure
  // leaves the count as it was.
  errors::Result<int> SyncReaders();
  // Syncs, then returns the records in use. The pointers stay valid until the next sync.
  errors::Result<std::vector<const Reader*>> ListReaders();

  struct Connection {
    std::int32_t card;
    std::uint32_t activeProtocol;
  };
  // Connects the card in the named reader (the name is cut to 128 bytes).
  errors::Result<Connection> CardConnect(std::uint32_t context, std::string_view readerName,
                                         std::uint32_t shareMode, std::uint32_t preferredProtocols);
  // Disconnects the card, resetting it.
  errors::Result<> CardDisconnect(std::int32_t card);
  // Sends `command` to the card and receives the answer into `recv`; returns the answer length.
  // An answer longer than `recv` fails (and closes the connection).
  errors::Result<std::size_t> Transmit(std::int32_t card, std::uint32_t protocol,
                                       std::span<const std::uint8_t> command, std::span<std::uint8_t> recv);

  // A copy of the whole table and the count of records in use.
  std::array<Reader, wire::kMaxReaders> Readers() const { return readers_; }
  int ReaderCount() const { return reader_count_; }

  // Straight to the socket, under `RequestTimeout`.
  codec::IOResult Read(std::span<std::uint8_t> b);
  codec::IOResult Write(std::span<const std::uint8_t> b);
  // Closes the connection (also done by the destructor).
  void Close();

 private:
  // Writes `head` (header, record and any payload) in one piece and reads the reply record
  // into `reply`. Both under one deadline.
  errors::Result<> Request(std::span<const std::uint8_t> head, std::span<std::uint8_t> reply);
  errors::Result<> ReadExact(std::span<std::uint8_t> b);
  void StartDeadline();

  int fd_;
  ::orvane::common::lib::netio::FdStream stream_;
  std::array<Reader, wire::kMaxReaders> readers_{};
  int reader_count_ = 0;
};

// Opens a connection to the daemon at `SocketPath`. Failure: "can't connect to PCSCD".
errors::Result<std::unique_ptr<PCSCLiteClient>> PCSCLiteConnect();

}  // namespace quorvel::smartcard::pcsc
