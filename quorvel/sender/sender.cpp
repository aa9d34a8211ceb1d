/*
 * Delivers drive files and queries to the operator as format-6 requests and hands back what it
 * answers. The three public calls, SyncItems, SyncState and Check, each take the lock, build a
 * request and pass it to forseSync, which frames it once and tries the addresses in turn, with a
 * new connection per attempt in trySync. An answer reaches the callers only after ParseAnswer has
 * checked it, so they use its status and acknowledgements without further tests. The failures of
 * the attempts gather in Errors and are merged into one error when no address gives a valid
 * answer.
 */
#include "quorvel/sender/sender.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "quorvel/config/config.h"

namespace quorvel::sender {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace tlv = ::orvane::common::lib::tlv;

constexpr std::chrono::seconds kKeepAlive{3};

// Cut down to whole seconds of system time; no time zone offset is applied here.
std::chrono::sys_seconds LocalNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Dresses the missing list as a dial error (EDESTADDRREQ), so callers see it as a connection
// failure although nothing was dialled.
errors::Error NoAddresses() {
  logger::Warnf("%v", kNoAddresses);
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = std::make_shared<DialError>(std::string(kNoAddresses), EDESTADDRREQ, false);
  return errors::Errorsf(errors::Error(std::move(info)), "failed to sync");
}

// Whether the operator took the request's files: only then does the answer carry one
// acknowledgement per file. Any other code refuses the request as a whole, and the operator
// sends the status alone.
bool FilesTaken(const message6::StatusInfo& status) { return status.StatusCode == 0 || status.StatusCode == 1; }

// Decodes and checks the value of an answer frame with the response tag into `response`: no
// failure, or the failures of this answer (every validation error, else the one failure).
std::vector<errors::Error> ParseAnswer(const message::Message6& frame, message6::Response& response,
                                       std::size_t files) {
  auto tvs = tlv::Decode(frame.TlvBody);
  if (!tvs) return {errors::Errorsf(tvs.error(), "failed to decode tlv response")};
  tlv::UTags unknown;  // paths this client does not know are of no concern to it
  if (auto r = response.UnmarshalTLV(*tvs, message::ResponseTag, unknown); !r) {
    return {errors::Errorsf(r.error(), "failed to decode response")};
  }
  if (auto invalid = response.Validate(); !invalid.empty()) return invalid;
  // This count lets callers index AckFiles by file, or take front() for a single file. It is not
  // checked for a refused request, so callers must ask FilesTaken before they touch AckFiles.
  if (FilesTaken(*response.StatusInfo) && response.AckFiles.size() != files) {
    return {errors::Errorf("request files count %v is not equal response files count %v", files,
                           response.AckFiles.size())};
  }
  return {};
}

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

// ---- items ----

message6::File ReceiptSyncItem::GetFile() const {
  message6::File f;
  f.Header = Header.File;
  // The receipt type from the header counts only when there is a body: type 2 with a version 20
  // body goes out as a credit receipt, version 20, while the same receipt without a body goes out
  // as a short receipt, version 2.
  if (Body) {
    switch (Header.Type) {
      case 0: f.Type = kFileTypeFullReceipt; break;
      case 1: f.Type = kFileTypeAdvanceReceipt; break;
      case 2: f.Type = kFileTypeCreditReceipt; break;
      default: f.Type = kFileTypeShortReceipt; break;
    }
    f.Version = static_cast<std::uint8_t>(Body->Version);
    f.Body = Body->File;
  } else {
    f.Type = kFileTypeShortReceipt;
    f.Version = 2;
  }
  return f;
}

message6::File ZReportSyncItem::GetFile() const {
  message6::File f;
  f.Type = kFileTypeZReport;
  f.Version = 2;
  f.Header = File.File;
  return f;
}

// ---- settings ----

Settings SettingsFromConfig(const std::vector<std::string>& server_address_option, std::string_view sn,
                            std::string_view version) {
  Settings s;
  auto info = std::make_shared<message6::SenderInfo>();
  info->Name = config::GetString("sender", "name", "Quorvel");
  info->SN = config::GetString("sender", "sn", sn);
  info->Version = config::GetString("sender", "version", version);
  s.Info = std::move(info);
  std::vector<std::string> addresses;
  // Empty strings are dropped, but the configuration is read only if the option itself has no
  // entries: an option of one empty string leaves no addresses at all.
  for (const auto& a : server_address_option) {
    if (!a.empty()) addresses.push_back(a);
  }
  if (server_address_option.empty()) addresses = config::GetStrings("server", "address", 0, 8);
  s.Addresses = std::make_shared<const std::vector<std::string>>(std::move(addresses));
  // Zero would make every dial fail at once; like read_write_timeout it means the default.
  std::uint32_t connect = config::GetUInt("sender", "connect_timeout", kDefaultConnectTimeoutSeconds);
  if (connect == 0) connect = kDefaultConnectTimeoutSeconds;
  s.ConnectTimeout = std::chrono::seconds(connect);
  std::uint32_t rw = config::GetUInt("sender", "read_write_timeout", kDefaultReadWriteTimeoutSeconds);
  if (rw == 0) rw = kDefaultReadWriteTimeoutSeconds;
  s.ReadWriteTimeout = std::chrono::seconds(rw);
  return s;
}

// ---- client ----

TCPSender::TCPSender(Settings settings) : settings_(std::move(settings)) {
  // From here on both pointers are dereferenced without a null check.
  if (!settings_.Info) settings_.Info = std::make_shared<const message6::SenderInfo>();
  if (!settings_.Addresses) settings_.Addresses = std::make_shared<const std::vector<std::string>>();
}

errors::Result<std::optional<message6::StatusInfo>> TCPSender::SyncItems(const codec::TerminalID& terminal_id,
                                                                          std::span<SyncItem* const> items) {
  // A second call does not wait, it fails at once. The lock is held for the whole exchange because
  // Errors, LastSendReceiveDuration and the current address change along the way.
  std::unique_lock<std::mutex> held(lock_, std::try_to_lock);
  if (!held.owns_lock()) return ErrSyncInProgress();
  if (items.empty()) {
    // Nothing to deliver is no failure, but a missing server list is still worth the warning.
    if (settings_.Addresses->empty()) logger::Warnf("%v", kNoAddresses);
    return std::optional<message6::StatusInfo>();
  }
  if (settings_.Addresses->empty()) return NoAddresses();
  // Cleared only now, so a call that returned earlier leaves the failures of the previous exchange
  // readable.
  Errors.clear();

  message6::Request request;
  request.TerminalID = terminal_id;
  request.LocalTime = LocalNow();
  request.SenderInfo = *settings_.Info;
  request.Files.reserve(items.size());
  for (const SyncItem* item : items) request.Files.push_back(item->GetFile());

  Answer answer = TRY(forseSync(request));
  const message6::StatusInfo& status = *answer.Response.StatusInfo;
  // Acknowledgements go back by position, the order in which the files were added. A refused
  // request is no error here: the items stay untouched and the caller has to look at the returned
  // status code.
  if (FilesTaken(status)) {
    for (std::size_t i = 0; i < items.size(); ++i) items[i]->SetAckFile(std::move(answer.Response.AckFiles[i]));
  }
  return std::optional<message6::StatusInfo>(status);
}

errors::Result<Bytes> TCPSender::SyncState(const codec::TerminalID& terminal_id, std::string_view challenge) {
  std::unique_lock<std::mutex> held(lock_, std::try_to_lock);
  if (!held.owns_lock()) return ErrSyncInProgress();
  if (settings_.Addresses->empty()) return NoAddresses();
  Errors.clear();

  // Bad hex ends the call before any address is dialled.
  Bytes header = TRY(codec::DecodeHex(challenge));
  message6::Request request;
  request.TerminalID = terminal_id;
  request.LocalTime = LocalNow();
  request.Files.push_back(message6::File{.Type = kFileTypeSyncState, .Version = 1, .Header = std::move(header)});

  Answer answer = TRY(forseSync(request));
  const message6::StatusInfo& status = *answer.Response.StatusInfo;
  if (!FilesTaken(status)) return statusError(terminal_id, status);
  // One file was sent, so a taken request has exactly one acknowledgement.
  message6::AckFile& ack = answer.Response.AckFiles.front();
  if (ack.Status != 0) {
    logger::Warnf("ack file status code: %v", ack.Status);
    return ErrTryLater();
  }
  return std::move(ack.Body);
}

errors::Result<bool> TCPSender::Check(const codec::TerminalID& terminal_id, const bcd::BCD8& receipt_seq,
                                      const bcd::PackedTime& time, const std::array<std::uint8_t, 6>& fiscal_sign) {
  std::unique_lock<std::mutex> held(lock_, std::try_to_lock);
  if (!held.owns_lock()) return ErrSyncInProgress();
  if (settings_.Addresses->empty()) return NoAddresses();
  Errors.clear();

  // The three fields follow each other without separators, so their order is part of the format.
  Bytes header;
  header.reserve(receipt_seq.size() + time.size() + fiscal_sign.size());
  header.insert(header.end(), receipt_seq.begin(), receipt_seq.end());
  header.insert(header.end(), time.begin(), time.end());
  header.insert(header.end(), fiscal_sign.begin(), fiscal_sign.end());
  message6::Request request;
  request.TerminalID = terminal_id;
  request.LocalTime = LocalNow();
  request.Files.push_back(message6::File{.Type = kFileTypeRefundCheck, .Version = 1, .Header = std::move(header)});

  Answer answer = TRY(forseSync(request));
  const message6::StatusInfo& status = *answer.Response.StatusInfo;
  if (!FilesTaken(status)) return statusError(terminal_id, status);
  // A nonzero status of the file is the answer "false"; errors are left for a failed exchange or a
  // refused request.
  return answer.Response.AckFiles.front().Status == 0;
}

// Reached only for codes other than 0 and 1. Codes 10 and 11 get a text of their own; any other
// code shows only in the log, and the caller is told to try later.
errors::Error TCPSender::statusError(const codec::TerminalID& terminal_id, const message6::StatusInfo& status) {
  switch (status.StatusCode) {
    case 10:
      return errors::Errorf("Fiscal drive %v is not active, notice: %v, reasonCode: %v", terminal_id.String(),
                            status.Notice, status.ReasonCode);
    case 11:
      return errors::Errorf("Fiscal drive %v is not found", terminal_id.String());
    default:
      logger::Warnf("server status code: %v", status.StatusCode);
      return ErrTryLater();
  }
}

// Goes round the list: with three addresses, 2 is followed by 0. The list must not be empty, which
// the public calls check first.
std::string TCPSender::nextServerAddress() {
  const auto& addresses = *settings_.Addresses;
  currentAddress_ = (currentAddress_ + 1) % addresses.size();
  return addresses[currentAddress_];
}

errors::Result<TCPSender::Answer> TCPSender::forseSync(const message6::Request& request) {
  // Built once, in one buffer, and sent as it is to each address tried.
  auto frame = request.Frame(6);
  // Every address would get the same bytes, so a framing failure ends the call before the first
  // attempt.
  if (!frame) {
    errors::Error err = std::move(frame).error();
    errors::Errorsf(err, "failed to tlv encode request");
    logger::Errorf("%v", err);
    return err;
  }

  const auto& addresses = *settings_.Addresses;
  const std::size_t n = addresses.size();
  // The index outlives the call, so the next one starts at the address that answered last.
  currentAddress_ %= n;
  CurrentServerAddress = addresses[currentAddress_];

  // Each address gets one attempt. With three addresses and a start at 1 the order is 1, 2, 0, and
  // after three failures the index is back at 1.
  for (std::size_t attempt = 0; attempt < n; ++attempt) {
    const std::string address = *CurrentServerAddress;
    auto got = trySync(address, *frame);
    if (!got) {
      Errors.push_back(std::move(got).error());
    } else if (got->TlvTag != message::ResponseTag) {
      auto failure = errors::Errorf("bad response tlv tag %02x read", got->TlvTag);
      logger::Errorf("failed to parse message from %v: %v", address, failure);
      Errors.push_back(std::move(failure));
    } else {
      Answer answer{std::move(*got), {}};
      auto failures = ParseAnswer(answer.Frame, answer.Response, request.Files.size());
      // A well-formed refusal, such as status code 10, also ends the search: other addresses are
      // tried only after a failed exchange or an invalid answer.
      if (failures.empty()) return answer;
      logger::Warnf("failed to parse message from %v: %v", address, failures.front());
      for (auto& e : failures) Errors.push_back(std::move(e));
    }
    CurrentServerAddress = nextServerAddress();
  }
  CurrentServerAddress.reset();
  if (Errors.empty()) return errors::Errorf("failed to sync");
  std::vector<errors::AnyError> chain(Errors.begin(), Errors.end());
  return errors::Merge(chain);
}

errors::Result<message::Message6> TCPSender::trySync(const std::string& address, const message::EncodedFrame& request) {
  const auto start = std::chrono::steady_clock::now();
  // Records the time on every return, a failed dial included. Declared before the descriptor's
  // closer, it is destroyed after it, so closing counts too.
  struct Timer {
    TCPSender* s;
    std::chrono::steady_clock::time_point start;
    ~Timer() { s->LastSendReceiveDuration = std::chrono::steady_clock::now() - start; }
  } timer{this, start};

  const int fd = TRY(netio::DialTCP(address, settings_.ConnectTimeout, kKeepAlive), "failed to connect");
  FdCloser closer{fd};
  netio::FdStream stream(fd);
  // One deadline for sending and reading together, set after the dial: if sending takes 10 of 30
  // seconds, 20 are left for the answer.
  stream.SetDeadline(netio::FdStream::Clock::now() + settings_.ReadWriteTimeout);

  auto [sent, werr] = stream.Write(request.Bytes());
  if (!werr.IsNil()) return errors::Errorsf(werr, "failed to send to %v", address);
  logger::Debugf("connected and sent %v bytes to %v", sent, address);

  message::Message6 answer;
  // The first byte of a frame is its version, so the answer starts out with the request's version.
  answer.Version = request.Bytes()[0];
  auto [got, err] = answer.Read(stream, -1, false);
  if (!err.IsNil()) {
    logger::Warnf("failed to read from %v: %v", address, err);
    return errors::Errorsf(err, "failed to read from %v", address);
  }
  logger::Debugf("got %v bytes from %v", got, address);
  return answer;
}

}  // namespace quorvel::sender
