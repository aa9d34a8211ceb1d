/*
 * Lists readers, waits for cards and exchanges commands over one daemon connection kept in a
 * shared session. EstablishContext fills that session, and the context, its readers and their
 * cards hold the same pointer, so when Release resets the client all of them see it closed at
 * once. Code that needs the daemon therefore checks the client first. Control runs from a context
 * to a reader, through Connect to a card, and from TransmitAPDU down to the raw Transmit.
 */
#include "quorvel/smartcard/wren/wren.h"

#include <array>
#include <chrono>
#include <thread>

namespace quorvel::smartcard::wren {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(250);

errors::Error Closed() { return errors::Errorf("connection to PCSCD is closed"); }

}  // namespace

errors::Result<Context> EstablishContext() {
  auto client = TRY(pcsc::PCSCLiteConnect(), "failed to connect to pcsclite");
  auto ctx = client->EstablishContext();
  if (!ctx) return errors::Errorsf(ctx.error(), "failed to establish context");  // closes with client
  auto s = std::make_shared<Session>();
  s->client = std::move(client);
  s->ctxID = *ctx;
  return Context(std::move(s));
}

errors::Result<> Context::Release() {
  if (!s_->client) return Closed();
  auto r = s_->client->ReleaseContext(s_->ctxID);
  // Runs whatever the daemon answered, so a failed release also leaves the session closed and a
  // second Release gets the closed error.
  s_->client.reset();
  return r;
}

errors::Result<std::vector<std::shared_ptr<sc::Reader>>> Context::List(bool withCard) {
  if (!s_->client) return Closed();
  auto records = TRY(s_->client->ListReaders(), "failed to list smartcard readers");
  std::vector<std::shared_ptr<sc::Reader>> out;
  for (const pcsc::Reader* r : records) {
    if (withCard && !r->IsCardPresent()) continue;
    // The record is copied into the reader, which thus keeps its own snapshot when the client's
    // table changes.
    out.push_back(std::make_shared<ReaderImpl>(s_, *r));
  }
  return out;
}

errors::Result<std::vector<std::shared_ptr<sc::Reader>>> Context::ListReaders() { return List(false); }

errors::Result<std::vector<std::shared_ptr<sc::Reader>>> Context::ListReadersWithCard() { return List(true); }

errors::Result<std::shared_ptr<sc::Reader>> Context::WaitForCardPresent() {
  for (;;) {
    // Checked again on each round; a closed session or a failed sync ends the otherwise unlimited
    // wait with an error.
    if (!s_->client) return Closed();
    const int n = TRY(s_->client->SyncReaders(), "failed to sync smartcard reader states");
    const auto table = s_->client->Readers();
    for (int i = 0; i < n; ++i) {
      if (table[i].IsCardPresent()) return std::shared_ptr<sc::Reader>(std::make_shared<ReaderImpl>(s_, table[i]));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool ReaderImpl::IsCardPresent() {
  if (!s_->client) return false;
  auto n = s_->client->SyncReaders();
  if (!n) return false;
  const auto table = s_->client->Readers();
  const std::string name = reader_.Name();
  for (int i = 0; i < *n; ++i) {
    // Matched by name, not by index, as a reader's place in the table may change. The snapshot is
    // replaced only on a match, so a vanished reader keeps its last record and name.
    if (table[i].Name() == name) {
      reader_ = table[i];
      return reader_.IsCardPresent();
    }
  }
  return false;
}

// Also returns when the sync fails or the session is closed, because IsCardPresent answers false
// then.
void ReaderImpl::WaitUntilCardRemoved() {
  while (IsCardPresent()) std::this_thread::sleep_for(kPollInterval);
}

errors::Result<std::shared_ptr<sc::Card>> ReaderImpl::Connect(std::uint32_t shareMode, std::uint32_t protocols) {
  const std::string name = reader_.Name();
  if (!s_->client) return errors::Errorsf(Closed(), "failed connect smartcard in reader '%v'", name);
  // The ATR is taken from the snapshot; a record with an impossible length is refused first.
  auto atr = TRY(reader_.ATR(), "failed connect smartcard in reader '%v'", name);
  auto conn = TRY(s_->client->CardConnect(s_->ctxID, name, shareMode, protocols),
                  "failed connect smartcard in reader '%v'", name);
  // The card keeps the protocol the connection settled on, not the requested set, because Transmit
  // passes it with every command.
  return std::shared_ptr<sc::Card>(
      std::make_shared<CardImpl>(s_, conn.card, conn.activeProtocol, sc::ATR(std::move(atr))));
}

errors::Result<> CardImpl::Disconnect() {
  if (!s_->client) return errors::Errorsf(Closed(), "failed to disconnect smartcard id %v", cardID_);
  TRY(s_->client->CardDisconnect(cardID_), "failed to disconnect smartcard id %v", cardID_);
  return {};
}

errors::Result<std::vector<std::uint8_t>> CardImpl::Transmit(std::span<const std::uint8_t> command) {
  if (!s_->client) return errors::Errorsf(Closed(), "failed to transmit command %x to smartcard id %v", command, cardID_);
  std::array<std::uint8_t, kRecvBufferSize> buf;
  const std::size_t n = TRY(s_->client->Transmit(cardID_, protocol_, command, buf),
                            "failed to transmit command %x to smartcard id %v", command, cardID_);
  // Only the first n bytes were written; the rest of the array is uninitialised.
  return std::vector<std::uint8_t>(buf.begin(), buf.begin() + n);
}

errors::Result<sc::ResponseAPDU> CardImpl::TransmitAPDU(const sc::CommandAPDU& apdu) {
  return sc::TransmitAPDU([this](std::span<const std::uint8_t> c) { return Transmit(c); }, apdu, cardID_);
}

}  // namespace quorvel::smartcard::wren
