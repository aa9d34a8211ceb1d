// The gateway's format-6 and format-5 connection handlers, given untrusted bytes after the
// version byte over a socket pair, with an API service on the in-process bus that answers every
// request it gets with one acknowledgement per file.
//
// The first input byte chooses the format (bit 0: 5 or 6) and a frame-size cap (bit 1); the rest
// is what the device sends before it shuts its sending side. Every run must end in a close
// reason and either no answer at all or exactly one well-formed response frame of the format.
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
#include "orvane/gw/handler/message5.h"
#include "orvane/gw/handler/message6.h"
#include "orvane/gw/message/frame.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto b = MakeBus();
  if (size == 0 || size > 100000) return 0;  // the whole input fits the socket pair's buffer
  const bool five = (data[0] & 1) != 0;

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
  if (five) {
    reason = handler::Message5Handler{rec}.Handle(conn);
  } else {
    reason = handler::Message6Handler{rec}.Handle(conn);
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
  if (five) {
    CheckAnswer<message::Message5>(answer);
  } else {
    CheckAnswer<message::Message6>(answer);
  }
  Check(answer.empty() || reason.starts_with(five ? "message5-" : "message6-") || reason == "normal");
  return 0;
}
