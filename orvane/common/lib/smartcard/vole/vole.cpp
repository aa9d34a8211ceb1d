/*
 * Reaches smart cards through a replaceable library object. Contexts, readers and cards keep only
 * handles and names, and each operation fetches the current library, passes its return code
 * through one check, and turns a non-zero code into an error. The lower layer wraps single library
 * calls. The upper one implements the common reader and card interfaces on top: a context lists
 * readers holding a card, a reader connects and reads the card's status, and the resulting card
 * exchanges commands through the shared T=0 routine.
 */
#include "orvane/common/lib/smartcard/vole/vole.h"

#include <atomic>
#include <thread>

#include "orvane/common/lib/logger/logger.h"

namespace orvane::common::lib::smartcard::vole {
namespace {

// Limits each presence query, so listing readers or checking for a card does not block for long.
constexpr auto kStatusTimeout = std::chrono::milliseconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(250);

// Every call fails as the library-less build does.
class Absent final : public Library {
 public:
  // None of these stubs writes to its out parameters; the wrappers below check the code before
  // they use such values.
  std::uint32_t EstablishContext(std::uint32_t, std::uintptr_t*) override { return kUnexpected; }
  std::uint32_t ReleaseContext(std::uintptr_t) override { return kUnexpected; }
  std::uint32_t IsValidContext(std::uintptr_t) override { return kUnexpected; }
  std::uint32_t Cancel(std::uintptr_t) override { return kUnexpected; }
  std::uint32_t ListReaders(std::uintptr_t, std::string*) override { return kUnexpected; }
  std::uint32_t ListReaderGroups(std::uintptr_t, std::string*) override { return kUnexpected; }
  std::uint32_t GetStatusChange(std::uintptr_t, std::uint32_t, std::span<ReaderState>) override { return kUnexpected; }
  std::uint32_t Connect(std::uintptr_t, const std::string&, ShareMode, Protocol, std::uintptr_t*, Protocol*) override {
    return kUnexpected;
  }
  std::uint32_t Disconnect(std::uintptr_t, Disposition) override { return kUnexpected; }
  std::uint32_t Reconnect(std::uintptr_t, ShareMode, Protocol, Disposition, Protocol*) override { return kUnexpected; }
  std::uint32_t BeginTransaction(std::uintptr_t) override { return kUnexpected; }
  std::uint32_t EndTransaction(std::uintptr_t, Disposition) override { return kUnexpected; }
  std::uint32_t Status(std::uintptr_t, std::string*, State*, Protocol*, std::vector<std::uint8_t>*) override {
    return kUnexpected;
  }
  std::uint32_t Transmit(std::uintptr_t, Protocol, std::span<const std::uint8_t>, std::vector<std::uint8_t>*) override {
    return kUnexpected;
  }
  std::uint32_t Control(std::uintptr_t, std::uint32_t, std::span<const std::uint8_t>,
                        std::vector<std::uint8_t>*) override {
    return kUnexpected;
  }
  std::uint32_t GetAttrib(std::uintptr_t, Attrib, std::vector<std::uint8_t>*) override { return kUnexpected; }
  std::uint32_t SetAttrib(std::uintptr_t, Attrib, std::span<const std::uint8_t>) override { return kUnexpected; }
  std::string ErrorText(std::uint32_t) override { return ""; }
};

// The function-local static is initialised on first use, and that is thread-safe, so there is no
// dependence on start-up order between source files. It holds a plain pointer and owns nothing.
std::atomic<Library*>& Current() {
  static std::atomic<Library*> lib{&SystemLibrary()};
  return lib;
}

// A record whose reason is the library's code; no call-log entry of its own.
errors::Error Fail(std::uint32_t code) {
  auto info = std::make_shared<errors::ErrorInfo>();
  // The text is asked for at this moment from the library then installed, so a swap after the
  // failing call would change who words the message.
  info->Reason = std::make_shared<Error>(code, CurrentLibrary().ErrorText(code));
  return errors::Error(std::move(info));
}

// Code 0 is the one success value; each wrapper's library code comes through here.
errors::Result<> Check(std::uint32_t code) {
  if (code != 0) return Fail(code);
  return {};
}

// Splits a list of zero-terminated names that ends with an empty one.
std::vector<std::string> SplitNames(const std::string& multi) {
  std::vector<std::string> out;
  // For "A", zero, "B", zero, zero: A is cut at 0, B at 2, and at 4 the zero is found at once,
  // which ends the list.
  std::size_t at = 0;
  while (at < multi.size()) {
    const std::size_t end = multi.find('\0', at);
    // A last name without its zero runs to the end of the string; the next start is then past the
    // size and the loop stops.
    const std::size_t stop = end == std::string::npos ? multi.size() : end;
    if (stop == at) break;  // the empty name ends the list
    out.push_back(multi.substr(at, stop - at));
    at = stop + 1;
  }
  return out;
}

// Negative waits become 0, a query that returns at once. The largest finite wait is 0xFFFFFFFE ms,
// since 0xFFFFFFFF is reserved for waiting without limit.
std::uint32_t TimeoutMs(std::chrono::milliseconds t) {
  if (t.count() < 0) return 0;
  if (t.count() > 0xFFFFFFFELL) return 0xFFFFFFFF;  // no limit
  return static_cast<std::uint32_t>(t.count());
}

}  // namespace

Library& NoLibrary() {
  static Absent lib;
  return lib;
}

Library& CurrentLibrary() { return *Current().load(); }

// Stores only the address, so the object must outlive every later call. Contexts and cards already
// open keep their handles, but their next calls go to the new library.
void SetLibrary(Library& lib) { Current().store(&lib); }

errors::Result<Context> EstablishContext(std::uint32_t scope) {
  std::uintptr_t ctx = 0;
  TRY(Check(CurrentLibrary().EstablishContext(scope, &ctx)));
  return Context(ctx);
}

errors::Result<> Context::Release() { return Check(CurrentLibrary().ReleaseContext(ctx_)); }

errors::Result<bool> Context::IsValid() {
  // The outcome is true or an error, never false: an invalid context arrives as a non-zero code,
  // which TRY returns.
  TRY(Check(CurrentLibrary().IsValidContext(ctx_)));
  return true;
}

errors::Result<> Context::Cancel() { return Check(CurrentLibrary().Cancel(ctx_)); }

errors::Result<std::vector<std::string>> Context::ListReaders() {
  std::string multi;
  TRY(Check(CurrentLibrary().ListReaders(ctx_, &multi)), "failed to list smartcard readers");
  return SplitNames(multi);
}

errors::Result<std::vector<std::string>> Context::ListReaderGroups() {
  std::string multi;
  TRY(Check(CurrentLibrary().ListReaderGroups(ctx_, &multi)));
  return SplitNames(multi);
}

errors::Result<> Context::GetStatusChange(std::span<ReaderState> states, std::chrono::milliseconds timeout) {
  // The library gets the caller's own records, so callers read the new EventState from the array
  // they passed in.
  return Check(CurrentLibrary().GetStatusChange(ctx_, TimeoutMs(timeout), states));
}

errors::Result<Card> Context::Connect(const std::string& reader, ShareMode mode, Protocol protocols) {
  std::uintptr_t handle = 0;
  Protocol active = 0;
  // protocols is what the caller accepts; active receives the one in use, which the card keeps
  // because every later Transmit needs it.
  TRY(Check(CurrentLibrary().Connect(ctx_, reader, mode, protocols, &handle, &active)),
      "failed connect smartcard in reader '%v'", reader);
  return Card(handle, active);
}

errors::Result<> Card::Disconnect(Disposition d) {
  TRY(Check(CurrentLibrary().Disconnect(handle_, d)), "failed to disconnect smartcard id %v", handle_);
  return {};
}

errors::Result<> Card::Reconnect(ShareMode mode, Protocol protocols, Disposition init) {
  // A reconnect may settle on another protocol, so the card's own field is handed over for update
  // and later transmits follow it.
  return Check(CurrentLibrary().Reconnect(handle_, mode, protocols, init, &activeProtocol_));
}

errors::Result<> Card::BeginTransaction() { return Check(CurrentLibrary().BeginTransaction(handle_)); }

errors::Result<> Card::EndTransaction(Disposition d) { return Check(CurrentLibrary().EndTransaction(handle_, d)); }

errors::Result<CardStatus> Card::Status() {
  CardStatus s;
  // Both buffers get their full size before the call, so the library has room to write the name
  // and the answer to reset.
  s.Reader.resize(kStatusReaderBuffer);
  s.Atr.resize(kMaxATR);
  TRY(Check(CurrentLibrary().Status(handle_, &s.Reader, &s.State, &s.ActiveProtocol, &s.Atr)));
  return s;
}

errors::Result<std::vector<std::uint8_t>> Card::Transmit(std::span<const std::uint8_t> command) {
  // Nothing is trimmed here: the vector starts at full buffer size and is returned as the library
  // leaves it, so the answer's length is the library's to set.
  std::vector<std::uint8_t> recv(kTransmitBuffer);
  TRY(Check(CurrentLibrary().Transmit(handle_, activeProtocol_, command, &recv)),
      "failed to transmit command %x to smartcard id %v", command, handle_);
  return recv;
}

errors::Result<std::vector<std::uint8_t>> Card::Control(std::uint32_t code, std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out(kControlBuffer);
  TRY(Check(CurrentLibrary().Control(handle_, code, in, &out)));
  return out;
}

errors::Result<std::vector<std::uint8_t>> Card::GetAttrib(Attrib id) {
  // Unlike the transmit and control buffers, this one starts empty, so the library has to size it.
  std::vector<std::uint8_t> value;
  TRY(Check(CurrentLibrary().GetAttrib(handle_, id, &value)));
  return value;
}

errors::Result<> Card::SetAttrib(Attrib id, std::span<const std::uint8_t> value) {
  return Check(CurrentLibrary().SetAttrib(handle_, id, value));
}

// ---- flavour ----

errors::Result<std::vector<std::shared_ptr<smartcard::Reader>>> Context::ListReadersWithCard() {
  const auto names = TRY(ListReaders());
  std::vector<ReaderState> states(names.size());
  // Names and states share an index; each record must name its reader before the status query.
  for (std::size_t i = 0; i < names.size(); ++i) states[i].Reader = names[i];
  TRY(GetStatusChange(states, kStatusTimeout), "failed to get smartcard readers statuses");
  std::vector<std::shared_ptr<smartcard::Reader>> out;
  for (const auto& s : states) {
    // EventState is a set of bits, so only the presence bit is tested and other bits set beside it
    // do not matter.
    if (s.EventState & kStatePresent) out.push_back(std::make_shared<ReaderImpl>(*this, s.Reader));
  }
  return out;
}

bool ReaderImpl::IsCardPresent() {
  ReaderState s[1];
  s[0].Reader = name_;
  // A failed query is logged and reported as no card, since the bool result has no room for an
  // error.
  if (auto r = ctx_.GetStatusChange(s, kStatusTimeout); !r) {
    logger::Warnf("failed to get smartcard reader %q status: %v", name_, r.error());
    return false;
  }
  return (s[0].EventState & kStatePresent) != 0;
}

// Blocks the calling thread without an upper limit, asking again every 250 ms. It also returns
// when a query fails, because that reads as no card.
void ReaderImpl::WaitUntilCardRemoved() {
  while (IsCardPresent()) std::this_thread::sleep_for(kPollInterval);
}

errors::Result<std::shared_ptr<smartcard::Card>> ReaderImpl::Connect(std::uint32_t shareMode, std::uint32_t protocols) {
  auto card = TRY(ctx_.Connect(name_, shareMode, protocols));
  auto status = card.Status();
  // TRY is not used here because the card is already connected and has to be released before the
  // error is returned.
  if (!status) {
    (void)card.Disconnect(kResetCard);  // the caller never sees this card
    // The error still comes from the status call; the outcome of the disconnect is dropped so it
    // cannot hide the cause.
    return errors::Errorsf(status.error(), "failed to retrieve card status in reader '%v'", name_);
  }
  // The answer to reset is taken from this one status call and moved into the card object.
  return std::shared_ptr<smartcard::Card>(std::make_shared<CardImpl>(ctx_, card, smartcard::ATR(std::move(status->Atr))));
}

// Leaves the card reset, so the next user does not inherit its state.
errors::Result<> CardImpl::Disconnect() { return card_.Disconnect(kResetCard); }

errors::Result<std::vector<std::uint8_t>> CardImpl::Transmit(std::span<const std::uint8_t> command) {
  return card_.Transmit(command);
}

errors::Result<smartcard::ResponseAPDU> CardImpl::TransmitAPDU(const smartcard::CommandAPDU& apdu) {
  // The qualifier is needed: inside this class the plain name finds the member itself, not the
  // shared template. The lambda may run twice, for the command and for one GET RESPONSE; the
  // handle only identifies the card in error texts.
  return smartcard::TransmitAPDU([this](std::span<const std::uint8_t> c) { return Transmit(c); }, apdu, card_.Handle());
}

}  // namespace orvane::common::lib::smartcard::vole
