#include "quorvel/cmd/devtool/test_server/test_server.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "orvane/bus/pubsub/interrupt.h"
#include "orvane/common/lib/heap/heap.h"
#include "orvane/common/lib/netio/accept.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/composition/wiring/wiring.h"
#include "orvane/test-server/service/local_bus.h"
#include "quorvel/cmd/command/command.h"
#include "quorvel/cmd/devtool/duration.h"
#include "quorvel/cmd/devtool/options.h"
#include "quorvel/cmd/devtool/test_server/page/page.h"
#include "quorvel/rest/router.h"
#include "quorvel/rest/server.h"

namespace quorvel::cmd::devtool::test_server {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace netio = ::orvane::common::lib::netio;
namespace pubsub = ::orvane::bus::pubsub;
namespace service = ::orvane::test_server::service;
namespace wiring = ::orvane::composition::wiring;
using page::echoLevel;
using page::RegisterPage;
using page::SyncStateInfo;
using page::TestServerApi;

// Whether "host:port" names a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.y.z).
bool IsLoopback(const std::string& address) {
  std::string host, port;
  if (!netio::SplitHostPort(address, host, port)) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

errors::Result<void> Validate(const Options& o) {
  if (o.Listen.empty()) return errors::Errorf("bad listen value");
  if (o.Storage.empty()) return errors::Errorf("bad storage_dir value");
  return {};
}

errors::Result<void> Run(const Options& o) {
  TRY(Validate(o));
  // Memory a load frees goes back to the system; set before the services start their threads.
  const ::orvane::common::lib::heap::Releaser releaser;
  LogStartupLines();
  ApplyLogLevel(o.LogLevel);
  // From here on SIGINT reaches the notifier (also when it was inherited as ignored).
  pubsub::Interrupt& interrupts = pubsub::Interrupts();
  const std::uint64_t epoch = interrupts.Epoch();

  auto bus = service::NewLocalBus();

  auto listener = netio::Listener::Listen(o.Listen);
  if (!listener) {
    logger::Fatalf("failed to tcp listen: %s", listener.error().Text());
    return listener.error();
  }
  logger::Infof("test-server is listening on tcp address: %v", (*listener)->Addr());
  if (!IsLoopback((*listener)->Addr())) {
    logger::Warnf("the device port %v is not a loopback address: any device with the test terminal id is let "
                  "through with the fixed test keys",
                  (*listener)->Addr());
  }

  // The sync-state page.
  auto page = std::make_shared<TestServerApi>();
  rest::Router router;
  RegisterPage(router, *page);
  logger::Debugf("page server log level: %v", rest::String(echoLevel()));
  rest::Server server(std::move(router), rest::ServerOptions{});
  std::thread serving;  // not started without a page address
  if (o.API.empty()) {
    logger::Infof("api: none: the sync-state page is off");
  } else {
    if (auto l = server.Listen(o.API); !l) {
      logger::Fatalf("failed to listen network: %+v", l.error());
      return l.error();
    }
    logger::Infof("api: http://%v/", o.API);
    serving = std::thread([&server] {
      auto r = server.Serve();
      if (!r && !errors::Is(r.error(), rest::ErrServerClosed)) logger::Fatalf("%v", r.error());
    });
  }
  auto stopPage = [&] {
    if (!serving.joinable()) return;
    server.Stop();
    serving.join();
  };

  // The twenty services; the test key service and the drive state stub are the wiring's
  // defaults, the emulated drive's test keys.
  wiring::Settings settings;
  settings.Listener = *listener;
  settings.Bind = o.Listen;
  settings.ReadTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(o.ReadTimeout);
  settings.MessageProcessDeadline = std::chrono::duration_cast<std::chrono::milliseconds>(o.MessageProcessDeadline);
  settings.MaxConnections = o.MaxConnections;
  settings.Storage = o.Storage;
  settings.SyncStateHandler = [page](SyncStateInfo in) { return page->SyncStateHandler(std::move(in)); };
  settings.Bus = bus;
  auto op = wiring::Operator::Start(std::move(settings));
  if (!op) {
    stopPage();
    return op.error();
  }

  interrupts.Wait(epoch);
  const auto interrupted = std::chrono::steady_clock::now();
  logger::Infof("interrupted: draining the requests in flight");
  // No new device connections; the requests taken finish with the services still serving them,
  // or are cut before anything of them is stored; then the services end.
  (*op)->StopAccepting();
  stopPage();
  const bool drained = (*op)->Drain(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainBound));
  // Every device is answered; once the file saver and the error collector have ended, nothing is
  // being written any more, so the process may end at any moment: at the latest at the bound,
  // should the orderly end below take longer (a loaded machine).
  (*op)->StopWriters();
  std::thread([until = interrupted + kExitBound] {
    std::this_thread::sleep_until(until);
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
  if (drained) {
    (*op)->Stop();
    // No worker thread is left to end while the process tears its libraries down.
    if ((*op)->Retire(kRetireBound)) return {};
    logger::Warnf("worker threads still running at exit: ending without waiting for them");
  } else {
    // Processors are still busy with files of requests cut by the stop: nobody waits for that
    // work. It ends with the process, whose records are never freed under it.
    logger::Warnf("work of the requests cut by the stop still running: ending without waiting for it");
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

void Add(CLI::App* devtool) {
  CLI::App* app = command::Add(devtool, "test-server", "Run Test Server", {"rts"});
  auto o = std::make_shared<Options>();
  command::AcceptAnyArguments(app);
  app->add_option("-l,--listen", o->Listen, "TCP-address to listen on")->capture_default_str();
  app->add_option("--api", o->API, "TCP-address of API")->capture_default_str();
  AddDuration(app, "-t,--read-timeout", &o->ReadTimeout, "Client read timeout", "30s");
  AddDuration(app, "-d,--message-process-deadline", &o->MessageProcessDeadline, "Message process deadline", "30s");
  app->add_option("--max-connections", o->MaxConnections, "Device connections served at once")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  app->add_option("-s,--storage", o->Storage, "Storage directory")->capture_default_str();
  AddLogLevel(app, &o->LogLevel);
  command::SetRun(app, [o]() -> errors::Result<void> { return Run(*o); });
}

}  // namespace quorvel::cmd::devtool::test_server
