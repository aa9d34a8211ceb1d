// Byte layout of the PC/SC daemon's socket protocol, as the daemon expects it.
//
// Every request is a message header followed by the request record; the daemon answers with a
// record of the same layout and length (the reader-state table for CMD_GET_READERS_STATE). All
// fields are 32-bit integers in the host's byte order, records are raw memory images laid end
// to end with no gaps but the one filler of the reader-state record. The client of this package
// and the fake daemon of the tests both read and write through these structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quorvel::smartcard::pcsc::wire {

// Request codes.
enum Command : std::uint32_t {
  kEstablishContext = 1,   // SCARD_ESTABLISH_CONTEXT
  kReleaseContext = 2,     // SCARD_RELEASE_CONTEXT
  kConnect = 4,            // SCARD_CONNECT
  kDisconnect = 6,         // SCARD_DISCONNECT
  kTransmit = 9,           // SCARD_TRANSMIT
  kGetReadersState = 18,   // CMD_GET_READERS_STATE
};

inline constexpr std::size_t kMaxReaderName = 128;  // reader name field, zero-padded
inline constexpr std::size_t kMaxATR = 33;          // ATR field
inline constexpr std::size_t kMaxReaders = 16;      // records in the reader-state table

// Reader state bits.
inline constexpr std::uint32_t kStateUnknown = 0x01;
inline constexpr std::uint32_t kStateAbsent = 0x02;
inline constexpr std::uint32_t kStatePresent = 0x04;
inline constexpr std::uint32_t kStateSwallowed = 0x08;
inline constexpr std::uint32_t kStatePowered = 0x10;
inline constexpr std::uint32_t kStateNegotiable = 0x20;
inline constexpr std::uint32_t kStateSpecific = 0x40;

// Scope of a new context: the system scope.
inline constexpr std::uint32_t kScopeSystem = 2;
// Disposition of a disconnect: reset the card.
inline constexpr std::uint32_t kResetCard = 1;
// Protocol control information length sent with every transmit, and the receive protocol mask.
inline constexpr std::uint32_t kPciLength = 8;
inline constexpr std::uint32_t kRecvPciProtocol = 3;

struct Header {
  std::uint32_t size;  // byte length of the request record that follows
  std::uint32_t command;
};

struct EstablishContext {
  std::uint32_t scope;
  std::uint32_t context;
  std::uint32_t rv;
};

struct ReleaseContext {
  std::uint32_t context;
  std::uint32_t rv;
};

struct Connect {
  std::uint32_t context;
  char readerName[kMaxReaderName];
  std::uint32_t shareMode;
  std::uint32_t preferredProtocols;
  std::int32_t card;
  std::uint32_t activeProtocol;
  std::uint32_t rv;
};

struct Disconnect {
  std::int32_t card;
  std::uint32_t disposition;
  std::uint32_t rv;
};

// Followed by sendLength command bytes; the reply is followed by recvLength answer bytes.
struct Transmit {
  std::int32_t card;
  std::uint32_t sendPciProtocol;
  std::uint32_t sendPciLength;
  std::uint32_t sendLength;
  std::uint32_t recvPciProtocol;
  std::uint32_t recvPciLength;
  std::uint32_t recvLength;
  std::uint32_t rv;
};

// One record of the reader-state table.
struct ReaderState {
  char readerName[kMaxReaderName];  // zero-terminated unless full
  std::uint32_t eventCounter;
  std::uint32_t readerState;
  std::int32_t readerSharing;
  std::uint8_t cardAtr[kMaxATR];
  std::uint8_t filler[3];
  std::uint32_t cardAtrLength;
  std::uint32_t cardProtocol;
};

static_assert(sizeof(Header) == 8);
static_assert(sizeof(EstablishContext) == 12);
static_assert(sizeof(ReleaseContext) == 8);
static_assert(sizeof(Connect) == 152);
static_assert(sizeof(Disconnect) == 12);
static_assert(sizeof(Transmit) == 32);
static_assert(sizeof(ReaderState) == 184);
static_assert(std::is_trivially_copyable_v<ReaderState> && std::is_trivially_copyable_v<Connect>);

// The whole table as the daemon sends it.
inline constexpr std::size_t kReaderTableSize = kMaxReaders * sizeof(ReaderState);
static_assert(kReaderTableSize == 2944);

}  // namespace quorvel::smartcard::pcsc::wire
