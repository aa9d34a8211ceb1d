// The system PC/SC library behind `Library`, when the build found it.
#include "orvane/common/lib/smartcard/vole/vole.h"

#if __has_include(<winscard.h>)
#include <winscard.h>

#include <cstring>

namespace orvane::common::lib::smartcard::vole {
namespace {

// Keeps the low 32 bits, so a code such as 0x8010001F compares equal whether LONG is 32 bits wide
// and holds it as a negative number, or is wider.
std::uint32_t RC(LONG rv) { return static_cast<std::uint32_t>(rv); }

// Asks for the needed length, then fills a buffer of that length.
template <class Call>
std::uint32_t ReadMulti(Call&& call, std::string* out) {
  // `call` runs twice: with a null buffer it only reports the length, then it fills a buffer of
  // that length. A list that grows between the two makes the second call fail, and that code goes
  // back as it is. After a failure `out` may hold filler, so the code has to be checked first.
  DWORD len = 0;
  if (LONG rv = call(nullptr, &len); rv != SCARD_S_SUCCESS) return RC(rv);
  out->assign(len, '\0');
  if (LONG rv = call(out->data(), &len); rv != SCARD_S_SUCCESS) return RC(rv);
  // The second call may report fewer bytes than the first; the minimum makes sure this only ever
  // shortens the string.
  out->resize(std::min<std::size_t>(len, out->size()));
  return 0;
}

// Keeps no state of its own: handles come in with each call and results go out through the
// pointers, so one instance serves all contexts and cards.
class System final : public Library {
 public:
  std::uint32_t EstablishContext(std::uint32_t scope, std::uintptr_t* ctx) override {
    // Starts at 0 because the value is copied out even when the call fails; the caller then never
    // receives an indeterminate handle.
    SCARDCONTEXT c = 0;
    const LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &c);
    *ctx = static_cast<std::uintptr_t>(c);
    return RC(rv);
  }
  std::uint32_t ReleaseContext(std::uintptr_t ctx) override { return RC(SCardReleaseContext(Ctx(ctx))); }
  std::uint32_t IsValidContext(std::uintptr_t ctx) override { return RC(SCardIsValidContext(Ctx(ctx))); }
  std::uint32_t Cancel(std::uintptr_t ctx) override { return RC(SCardCancel(Ctx(ctx))); }
  std::uint32_t ListReaders(std::uintptr_t ctx, std::string* multi) override {
    // The null group argument asks for the readers of all groups.
    return ReadMulti([&](char* buf, DWORD* len) { return SCardListReaders(Ctx(ctx), nullptr, buf, len); }, multi);
  }
  std::uint32_t ListReaderGroups(std::uintptr_t ctx, std::string* multi) override {
    return ReadMulti([&](char* buf, DWORD* len) { return SCardListReaderGroups(Ctx(ctx), buf, len); }, multi);
  }
  std::uint32_t GetStatusChange(std::uintptr_t ctx, std::uint32_t timeoutMs, std::span<ReaderState> states) override {
    std::vector<SCARD_READERSTATE> raw(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
      raw[i] = SCARD_READERSTATE{};
      // Borrows the caller's string, so `states` must stay unchanged until the library call
      // returns. With an infinite timeout that can be a long while.
      raw[i].szReader = states[i].Reader.c_str();
      raw[i].pvUserData = states[i].UserData;
      raw[i].dwCurrentState = states[i].CurrentState;
    }
    const LONG rv = SCardGetStatusChange(Ctx(ctx), timeoutMs, raw.data(), static_cast<DWORD>(raw.size()));
    // A timeout is a non-zero code too and leaves here, with EventState and Atr in `states` as
    // they were.
    if (rv != SCARD_S_SUCCESS) return RC(rv);
    for (std::size_t i = 0; i < states.size(); ++i) {
      states[i].EventState = static_cast<StateFlag>(raw[i].dwEventState);
      // The reported length is capped at the size of the fixed array, so the copy below can't read
      // past its end.
      const std::size_t n = std::min<std::size_t>(raw[i].cbAtr, sizeof raw[i].rgbAtr);
      states[i].Atr.assign(raw[i].rgbAtr, raw[i].rgbAtr + n);
    }
    return 0;
  }
  std::uint32_t Connect(std::uintptr_t ctx, const std::string& reader, ShareMode mode, Protocol protocols,
                        std::uintptr_t* card, Protocol* active) override {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    const LONG rv = SCardConnect(Ctx(ctx), reader.c_str(), mode, protocols, &h, &proto);
    *card = static_cast<std::uintptr_t>(h);
    *active = static_cast<Protocol>(proto);
    return RC(rv);
  }
  std::uint32_t Disconnect(std::uintptr_t card, Disposition d) override { return RC(SCardDisconnect(Handle(card), d)); }
  std::uint32_t Reconnect(std::uintptr_t card, ShareMode mode, Protocol protocols, Disposition init,
                          Protocol* active) override {
    DWORD proto = 0;
    const LONG rv = SCardReconnect(Handle(card), mode, protocols, init, &proto);
    // Written only on success, so a failed reconnect leaves the caller's earlier protocol in
    // place. `Connect` differs: it writes 0 when the library set nothing.
    if (rv == SCARD_S_SUCCESS) *active = static_cast<Protocol>(proto);
    return RC(rv);
  }
  std::uint32_t BeginTransaction(std::uintptr_t card) override { return RC(SCardBeginTransaction(Handle(card))); }
  std::uint32_t EndTransaction(std::uintptr_t card, Disposition d) override {
    return RC(SCardEndTransaction(Handle(card), d));
  }
  std::uint32_t Status(std::uintptr_t card, std::string* reader, State* state, Protocol* protocol,
                       std::vector<std::uint8_t>* atr) override {
    // Both lengths go in as buffer capacities and come back as the lengths used, so the caller
    // must size `reader` and `atr` beforehand.
    DWORD nameLen = static_cast<DWORD>(reader->size());
    DWORD atrLen = static_cast<DWORD>(atr->size());
    DWORD st = 0, proto = 0;
    const LONG rv = SCardStatus(Handle(card), reader->data(), &nameLen, &st, &proto, atr->data(), &atrLen);
    if (rv != SCARD_S_SUCCESS) return RC(rv);
    // The returned length counts the terminator: "R" comes back with length 2. Cutting at the
    // first zero byte gives a plain name of length 1 that compares equal to the listed one.
    reader->resize(strnlen(reader->data(), std::min<std::size_t>(nameLen, reader->size())));
    atr->resize(std::min<std::size_t>(atrLen, atr->size()));
    *state = static_cast<State>(st);
    *protocol = static_cast<Protocol>(proto);
    return 0;
  }
  std::uint32_t Transmit(std::uintptr_t card, Protocol protocol, std::span<const std::uint8_t> command,
                         std::vector<std::uint8_t>* recv) override {
    // The send header is built from the protocol number, so T=0 (1) and T=1 (2) need no separate
    // branches. It has to be the protocol that is active on the card.
    const SCARD_IO_REQUEST pci{static_cast<DWORD>(protocol), sizeof(SCARD_IO_REQUEST)};
    // Capacity on the way in, answer length on the way out. On failure `recv` keeps its full size,
    // so its size says nothing unless the code is 0.
    DWORD len = static_cast<DWORD>(recv->size());
    const LONG rv = SCardTransmit(Handle(card), &pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                                  recv->data(), &len);
    if (rv != SCARD_S_SUCCESS) return RC(rv);
    recv->resize(std::min<std::size_t>(len, recv->size()));
    return 0;
  }
  std::uint32_t Control(std::uintptr_t card, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::vector<std::uint8_t>* out) override {
    // Output only: unlike in `Transmit`, the capacity travels as an argument of its own.
    DWORD len = 0;
    const LONG rv = SCardControl(Handle(card), code, in.data(), static_cast<DWORD>(in.size()), out->data(),
                                 static_cast<DWORD>(out->size()), &len);
    if (rv != SCARD_S_SUCCESS) return RC(rv);
    out->resize(std::min<std::size_t>(len, out->size()));
    return 0;
  }
  std::uint32_t GetAttrib(std::uintptr_t card, Attrib id, std::vector<std::uint8_t>* value) override {
    DWORD len = 0;
    // The null buffer asks for the attribute's length alone; the value is fetched by the second
    // call below.
    if (LONG rv = SCardGetAttrib(Handle(card), id, nullptr, &len); rv != SCARD_S_SUCCESS) return RC(rv);
    value->assign(len, 0);
    if (LONG rv = SCardGetAttrib(Handle(card), id, value->data(), &len); rv != SCARD_S_SUCCESS) return RC(rv);
    value->resize(std::min<std::size_t>(len, value->size()));
    return 0;
  }
  std::uint32_t SetAttrib(std::uintptr_t card, Attrib id, std::span<const std::uint8_t> value) override {
    return RC(SCardSetAttrib(Handle(card), id, value.data(), static_cast<DWORD>(value.size())));
  }
  std::string ErrorText(std::uint32_t code) override { return smartcard::PCSCErrorString(code); }

 private:
  static SCARDCONTEXT Ctx(std::uintptr_t c) { return static_cast<SCARDCONTEXT>(c); }
  static SCARDHANDLE Handle(std::uintptr_t c) { return static_cast<SCARDHANDLE>(c); }
};

}  // namespace

// The table is built on the first call, once even if threads race for it, and then lives until the
// program exits, so a reference to it can be kept.
Library& SystemLibrary() {
  static System lib;
  return lib;
}

// Settled at compile time by the presence of the header; it doesn't tell whether a PC/SC service
// is running.
bool HaveSystemLibrary() { return true; }

}  // namespace orvane::common::lib::smartcard::vole

#else

namespace orvane::common::lib::smartcard::vole {

// Without the header callers still get a usable table, so a missing library shows up as a failed
// call and not as a link error.
Library& SystemLibrary() { return NoLibrary(); }

bool HaveSystemLibrary() { return false; }

}  // namespace orvane::common::lib::smartcard::vole

#endif
