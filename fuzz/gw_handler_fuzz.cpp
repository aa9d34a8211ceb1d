// The gateway's connection handlers of formats 6, 5, 4 and 3, given untrusted bytes after the
// version byte over a socket pair, with an API service and a legacy API service on the
// in-process bus that answer every request they get with one acknowledgement per file.
//
// The first input byte chooses the format (bit 3 clear: bit 0 chooses 5 or 6; bit 3 set: bit 0
// chooses 4 or 3), a size cap (bit 1) and whether the test terminal id is allowed (bit 2); the
// rest is what the device sends before it shuts its sending side. Every run must end in a close
// reason and either no answer at all or exactly one well-formed frame or message of the format.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/fd_stream.h"
#include "orvane/gw/handler/message3.h"
#include "orvane/gw/handler/message4.h"
#include "orvane/gw/handler/message5.h"
#include "orvane/gw/handler/message6.h"
#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message3/message3.h"
#include "orvane/gw/message/message4/message4.h"
#include "orvane/test-server/service/local_bus.h"

namespace {

using namespace std::chrono_literals;
namespace bus = orvane::bus::bus;
namespace codec = orvane::common::lib::codec;
namespace netio = orvane::common::lib::netio;
namespace logger = orvane::common::lib::logger;
namespace handler = orvane::gw::handler;
namespace message = orvane::gw::message;
namespace pubsub = orvane::bus::pubsub;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Answers like the API service: status 0 and one acknowledgement per file.
std::shared_ptr<orvane::test_server::service::localBus> MakeBus() {
  logger::SetLevel(logger::ErrorLevel);
  auto b = orvane::test_server::service::NewLocalBus();
  for (const char* subject : {"message6.request", "message5.request"}) {
    auto sub = b->Subscribe(subject, [b = b.get()](const pubsub::MessagePtr& m) {
      auto reply = b->Message("");
      if (auto req = bus::Unmarshal<bus::Request>(m->GetBody())) {
        bus::Response r;
        r.StatusInfo = bus::StatusInfo{0, 0, req->TerminalID};
        for (const bus::File& f : req->Files) r.AckFiles.push_back({0, f.Header, f.TlvEncodedFile, f.Tag});
        reply->SetBody(bus::Marshal(r).value());
      } else {
        reply->AddHeader("error", req.error().Text());
      }
      (void)m->Respond(reply);
    });
    Check(sub.has_value());
  }
  // The legacy API: one acknowledgement per entry, under its own type with bit 7 set.
  for (const char* subject : {"message3.request", "message4.request"}) {
    auto sub = b->Subscribe(subject, [b = b.get()](const pubsub::MessagePtr& m) {
      auto reply = b->Message("");
      if (auto req = bus::Unmarshal<bus::LegacyMessage>(m->GetBody())) {
        bus::LegacyMessage r;
        r.Version = req->Version;
        r.TerminalID = req->TerminalID;
        for (const bus::LegacyFile& f : req->Files) {
          r.Files.push_back({static_cast<std::uint8_t>(f.Type | 0x80), f.Data});
        }
        reply->SetBody(bus::Marshal(r).value());
      } else {
        reply->AddHeader("error", req.error().Text());
      }
      (void)m->Respond(reply);
    });
    Check(sub.has_value());
  }
  return b;
}

template <class Frame>
void CheckAnswer(const std::vector<std::uint8_t>& answer) {
  if (answer.empty()) return;
  codec::BytesReader r(answer);
  Frame f;
  auto [n, err] = f.Read(r, 0, false);
  Check(err.IsNil());
  Check(n == answer.size());
  Check(f.TlvTag == message::ResponseTag);
}

// Empty, or exactly one whole message of the format.
template <class Read>
void CheckLegacyAnswer(const std::vector<std::uint8_t>& answer, std::uint8_t version, Read read) {
  if (answer.empty()) return;
  Check(answer[0] == version);
  codec::BytesReader r(std::span<const std::uint8_t>(answer).subspan(1));
  auto [m, n, err] = read(r, 0);
  Check(err.IsNil());
  Check(n == answer.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto b = MakeBus();
  if (size == 0 || size > 100000) return 0;  // the whole input fits the socket pair's buffer
  const bool legacy = (data[0] & 8) != 0;
  const std::uint8_t version = legacy ? ((data[0] & 1) != 0 ? 4 : 3) : ((data[0] & 1) != 0 ? 5 : 6);

  handler::HandlerRecord rec;
  rec.buz = b;
  rec.messageProcessDeadline = 2s;
  rec.AllowTestTerminalID = (data[0] & 4) != 0;
  rec.maxMessageSize = (data[0] & 2) != 0 ? 512 : 0;
  rec.writeTimeout = 1s;

  int sv[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  {
    netio::FdStream device(sv[1]);
    device.SetWriteDeadline(netio::FdStream::Clock::now() + 1s);
    auto [n, err] = device.Write({data + 1, size - 1});
    Check(err.IsNil());
    ::shutdown(sv[1], SHUT_WR);
  }

  netio::FdStream conn(sv[0]);
  conn.SetReadDeadline(netio::FdStream::Clock::now() + 1s);
  std::string reason;
  switch (version) {
    case 3:
      reason = handler::Message3Handler{rec}.Handle(conn);
      break;
    case 4:
      reason = handler::Message4Handler{rec}.Handle(conn);
      break;
    case 5:
      reason = handler::Message5Handler{rec}.Handle(conn);
      break;
    default:
      reason = handler::Message6Handler{rec}.Handle(conn);
      break;
  }
  ::close(sv[0]);
  Check(!reason.empty());

  std::vector<std::uint8_t> answer;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(sv[1], buf, sizeof buf);
    if (n <= 0) break;
    answer.insert(answer.end(), buf, buf + n);
  }
  ::close(sv[1]);
  switch (version) {
    case 3:
      CheckLegacyAnswer(answer, 3, [](codec::Reader& r, int cap) { return message::message3::ReadMessage(r, cap); });
      break;
    case 4:
      CheckLegacyAnswer(answer, 4, [](codec::Reader& r, int cap) { return message::message4::ReadMessage(r, cap); });
      break;
    case 5:
      CheckAnswer<message::Message5>(answer);
      break;
    default:
      CheckAnswer<message::Message6>(answer);
      break;
  }
  const std::string prefix = "message" + std::to_string(version) + "-";
  Check(answer.empty() || reason.starts_with(prefix) || reason == "normal");
  return 0;
}
