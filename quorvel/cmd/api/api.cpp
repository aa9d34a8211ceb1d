/*
 * The REST service is assembled and run here from command line options and an INI file. Run sets
 * up logging, the card terminal globals, the journal, the exchange clients and the QR generator,
 * hands them to the handlers and router, and then blocks in Serve. The configuration must load
 * first because later steps read it, and the terminal globals are set before any request can
 * arrive. Setup problems are mostly fatal, while a failed serial number or log file is reported
 * and startup goes on. SerialNumber derives a stable identifier from a machine id file.
 */
#include "quorvel/cmd/api/api.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/osfile/osfile.h"
#include "orvane/common/lib/smartcard/smartcard.h"
#include "quorvel/buildtime/buildtime.h"
#include "quorvel/cmd/command/command.h"
#include "quorvel/cmd/devtool/options.h"
#include "quorvel/config/config.h"
#include "quorvel/db/db.h"
#include "quorvel/qrcode/qrcode.h"
#include "quorvel/remote_terminal/remote_terminal.h"
#include "quorvel/rest/api.h"
#include "quorvel/rest/router.h"
#include "quorvel/rest/server.h"
#include "quorvel/sender/sender.h"
#include "quorvel/terminal/terminal.h"
#include "quorvel/tlsmanager/tlsmanager.h"
#include "quorvel/usbcontrol/usbcontrol.h"

namespace quorvel::cmd::api {
namespace {

namespace errors = ::orvane::common::lib::errors;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace sc = ::orvane::common::lib::smartcard;

// This is the message that SerialNumber authenticates with the machine id as key, so changing it
// changes the serial number of every machine.
constexpr std::string_view kAppName = "Quorvel";

// The initial values are the command's defaults. CLI11 writes to the fields through references, so
// the object has to stay in place until the command has run.
struct Options {
  std::string config_file;
  std::string listen = "127.0.0.1:3449";
  bool use_tls = false;
  unsigned log_level = logger::InfoLevel;
  std::string log_output = "quorvel.log";
  std::string tls_dir = "tls";
  std::string db_dir;
  std::vector<std::string> server_addresses;
  std::string emulator_address;
  bool accept_unknown_javacard = false;
  bool promiscuous_mode = false;
  bool adapt_t0 = false;
  int smartcard_api = 0;
  std::vector<std::string> basic_auth;
  std::string remote_terminal_tls_dir;
  int remote_terminal_port = 0;
};

// Step 2: the log output.
void SetLogOutput(const std::string& output) {
  // An empty value counts as standard output too, just like "-".
  if (output.empty() || output == "-") {
    logger::Log().SetOutput(std::make_shared<logger::FdWriter>(STDOUT_FILENO, false));
    return;
  }
  // O_APPEND keeps earlier logs and puts each write at the end of the file. O_CLOEXEC keeps the
  // descriptor out of programs started later. The mode is further reduced by the umask.
  const int fd = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) {
    // The reason is turned into text first, because later calls may change errno. The output is
    // switched before the error is logged, so the message appears on standard output. A log file
    // that cannot be opened does not stop the service.
    const std::string err = format::Sprintf("open %s: %s", output, std::strerror(errno));
    logger::Log().SetOutput(std::make_shared<logger::FdWriter>(STDOUT_FILENO, false));
    logger::Errorln("failed to append log file: ", err);
    return;
  }
  logger::Log().SetOutput(std::make_shared<logger::FdWriter>(fd, true));
}

// The code after each Fatalf uses the result it has just tested, so these steps depend on Fatalf
// not returning.
errors::Result<void> Run(Options& o) {
  if (o.config_file.empty()) return errors::Error("ConfigFile is undefined");
  // This runs before the log options are applied, so a failure is logged to the output the logger
  // starts with and not to the chosen file.
  if (auto r = config::Load(o.config_file); !r) logger::Fatalf("failed to load config file: %v", r.error());

  // Logging.
  devtool::ApplyLogLevel(o.log_level);
  logger::Log().SetReportCaller(o.log_level > 7);
  SetLogOutput(o.log_output);
  devtool::LogStartupLines();

  // The device serial number.
  std::string sn;
  // Without a serial number the service still starts, and `sn` goes into the sender settings as an
  // empty string.
  if (auto r = SerialNumber(); !r) {
    logger::Warnf("failed to get serial number: %+v", r.error());
  } else {
    sn = *r;
    logger::Infof("SN: %v", sn);
  }

  // Card terminal settings.
  terminal::AcceptUnknownJavacard = o.accept_unknown_javacard || !o.emulator_address.empty();
  terminal::EmulatorAddress = o.emulator_address;
  if (!o.emulator_address.empty()) logger::Debugf("use fiscal drive emulator address: %v", o.emulator_address);
  if (terminal::AcceptUnknownJavacard) logger::Debugf("accept unknown javacard mode");
  terminal::PromiscuousMode = o.promiscuous_mode;
  if (o.promiscuous_mode) logger::Debugf("promiscuous mode mode");
  // The values 0, 1 and 2 pass. The check comes before the value is stored for the terminal code.
  if (o.smartcard_api < 0 || o.smartcard_api > 2) logger::Fatalf("bad smartcard-api value");
  logger::Infof("SmartCardAPI: %v", o.smartcard_api);
  terminal::SmartCardAPI = o.smartcard_api;
  bool remote_started = false;
  if (o.smartcard_api == terminal::RemoteTerminal) {
    // Both remote settings are required in this mode alone. Their defaults, an empty directory and
    // port 0, fail these checks, so they have to be given explicitly.
    if (o.remote_terminal_tls_dir.empty()) logger::Fatalf("bad remote-terminal-tls-dir value");
    if (o.remote_terminal_port < 1) logger::Fatalf("bad remote-terminal-port value");
    if (auto r = remote_terminal::Start(o.remote_terminal_tls_dir, o.remote_terminal_port, std::chrono::seconds(600), 1024);
        !r) {
      logger::Fatalf("failed to start remote terminal: %+v", r.error());
    }
    remote_started = true;
  }
  sc::AdaptT0Protocol = o.adapt_t0;
  terminal::USBPowerControl = usbcontrol::NewUSBControl(config::GetString("usbcontrol", "off_cmd", ""),
                                                        config::GetString("usbcontrol", "on_cmd", ""));

  // The receipt journal.
  const std::string db_dir = !o.db_dir.empty() ? o.db_dir : config::GetString("db", "dir", "db");
  auto opened = db::New(db_dir, config::GetString("db", "params", ""));
  if (!opened) logger::Fatalf("failed to open db: %+v", opened.error());
  std::shared_ptr<db::DB> sdb = std::move(*opened);

  // The operator: addresses, identity and the two exchange clients (one for synchronisation,
  // one for refund checks, so that a refund check never waits for a synchronisation).
  const sender::Settings settings = sender::SettingsFromConfig(o.server_addresses, sn, buildtime::AppVersion);
  logger::Infof("Registered server addresses: ");
  for (std::size_t i = 0; i < settings.Addresses->size(); ++i) logger::Infof("    %2v: %s", i, (*settings.Addresses)[i]);
  auto file_sender = std::make_shared<sender::TCPSender>(settings);
  auto refund_validator = std::make_shared<sender::TCPSender>(settings);

  // Receipt QR codes.
  auto qrgen = qrcode::NewGenerator(config::GetString("qrcode", "generate", "no") == "yes",
                                    config::GetString("qrcode", "url", ""), config::GetString("qrcode", "format", "bmp"),
                                    config::GetUInt("qrcode", "size", 100), config::GetString("qrcode", "save_path", ""));
  if (!qrgen) logger::Fatalf("failed to create qrcode generator: %+v", qrgen.error());

  // The router and its middlewares.
  rest::Api handlers(sdb, file_sender, refund_validator, std::shared_ptr<qrcode::Generator>(std::move(*qrgen)));
  rest::Router router;
  rest::RegisterDocs(router);
  rest::RegisterRoutes(router, handlers);
  rest::ServerOptions options;
  options.CORSOrigin = config::GetString("api", "cors_origin", "");
  options.Credentials = o.basic_auth;
  const std::string login = config::GetString("api", "basic_login", "");
  const std::string password = config::GetString("api", "basic_password", "");
  // The pair from the file is added to those from --basic-auth and does not replace them. If just
  // one of the two values is set, it is ignored.
  if (!login.empty() && !password.empty()) options.Credentials.push_back(login + ":" + password);
  // Taken before `options` is moved into the server, after which its credentials can no longer be
  // relied on.
  const bool basic_auth = !options.Credentials.empty();
  if (basic_auth) logger::Infof("using basic auth");
  rest::Server server(std::move(router), std::move(options));

  // Listen, then serve HTTPS or HTTP.
  if (auto r = server.Listen(o.listen); !r) logger::Fatalf("failed to listen network: %+v", r.error());
  const std::string scheme = o.use_tls ? "https://" : "http://";
  logger::Infof("rest-api: %v%v/", scheme, o.listen);
  logger::Infof("swagger: %v%v/swagger/index.html", scheme, o.listen);
  if (o.use_tls) {
    auto m = tlsmanager::NewTLSManager(o.tls_dir);
    if (!m) logger::Fatalf("failed to open tls directory: %+v", m.error());
    auto pair = (*m)->GetServerX509KeyPair();
    if (!pair) logger::Fatalf("failed to get server keypair: %+v", pair.error());
    auto root = (*m)->GetRootCertPEM();
    if (!root) logger::Fatalf("failed to get root certificate: %+v", root.error());
    if (auto r = server.UseTLS(*pair, *root); !r) logger::Fatalf("failed to set up tls: %+v", r.error());
  } else if (!basic_auth) {
    logger::Warnf("basic auth is not set");
  }
  // Beyond this host the drives and the credentials need protection.
  if (!server.IsLoopback() && !o.use_tls) {
    if (!basic_auth) {
      logger::Warnf("the service listens on %v beyond this host without TLS or basic auth: any host that reaches it can use the fiscal drives", o.listen);
    } else {
      logger::Warnf("the service listens on %v beyond this host without TLS: basic auth passwords cross the network in clear text", o.listen);
    }
  }

  auto served = server.Serve();
  // ErrServerClosed marks an ordinary shutdown and lets the cleanup below run.
  if (!served && !errors::Is(served.error(), rest::ErrServerClosed)) logger::Fatalf("%v", served.error().Text());
  // Closed after Serve has returned. The remote terminal is stopped only if this run started it.
  sdb->Close();
  if (remote_started) remote_terminal::Stop();
  return {};
}

}  // namespace

errors::Result<std::string> SerialNumber(const std::vector<std::string>& files) {
  std::string id;
  // Holds the reason for the most recent failed candidate. The initial text is what the caller
  // gets when the list is empty.
  errors::Error last = errors::Errorf("no machine id file");
  for (const auto& path : files) {
    auto text = ::orvane::common::lib::osfile::ReadFile(path);
    if (!text) {
      last = text.error();
      continue;
    }
    // Trimming drops the usual line feed at the end of the file, so the same id gives the same
    // serial number with or without it. A blank file is passed over and the next one is tried.
    id = devtool::TrimSpace(*text);
    if (!id.empty()) break;
    last = errors::Errorf("machine id file %s is empty", path);
  }
  if (id.empty()) return last;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The machine id is the key and the application name the message, so the serial number is stable
  // for a machine without revealing its id.
  if (HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()), reinterpret_cast<const unsigned char*>(kAppName.data()),
           kAppName.size(), mac, &len) == nullptr) {
    return errors::Errorf("failed to compute serial number");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string sn;
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first. A byte of 0xa7 gives 10 and 7, hence "a7", and the 32 bytes
    // of SHA-256 become 64 characters.
    sn.push_back(kHex[mac[i] >> 4]);
    sn.push_back(kHex[mac[i] & 15]);
  }
  return sn;
}

void Add(CLI::App* root) {
  // The callback at the end copies this pointer, which keeps the options alive after Add returns.
  auto o = std::make_shared<Options>();
  CLI::App* app = command::Add(root, "api", "Run REST-API Service");
  app->add_option("ConfigFile", o->config_file, "INI configuration file")->required();
  app->add_option("-l,--listen", o->listen, "TCP-address to listen on")->capture_default_str();
  app->add_flag("--use-tls", o->use_tls, "Use TLS api");
  devtool::AddLogLevel(app, &o->log_level);
  app->add_option("-o,--log-output", o->log_output, "Write log to stdout if '-' or file")->capture_default_str();
  app->add_option("--tls-dir", o->tls_dir, "Directoy where TLS keys and certificates are stored, when --use-tls=true")
      ->capture_default_str();
  app->add_option("--db-dir", o->db_dir, "Directoy where data base files are stored");
  // One value per occurrence. Otherwise the option would also take a ConfigFile that follows it.
  app->add_option("--server-address", o->server_addresses, "Server addresses")->allow_extra_args(false);
  devtool::AddEmulatorAddress(app, &o->emulator_address);
  app->add_flag("--accept-unknown-javacard", o->accept_unknown_javacard, "Accept unknown javacard mode");
  app->add_flag("--promiscuous-mode", o->promiscuous_mode, "FactoryID (CPLC) promiscuous mode");
  app->add_flag("--adapt-iso7816-t0-protocol", o->adapt_t0, "Adapt to ISO7816 T=0 smartcard protocol");
  app->add_option("--smartcard-api", o->smartcard_api, "SmartCardAPI (0 - WREN, 1 - VOLE, 2 - REMOTE)")
      ->capture_default_str();
  app->add_option("--basic-auth", o->basic_auth, "API basic auth 'user:pass'")->allow_extra_args(false);
  app->add_option("--remote-terminal-tls-dir", o->remote_terminal_tls_dir,
                  "Directory of the remote terminal's TLS keys and certificates, with --smartcard-api=2");
  app->add_option("--remote-terminal-port", o->remote_terminal_port, "TCP port of the remote terminal, with --smartcard-api=2")
      ->capture_default_str();
  // Run works on the shared options when the command is executed, by which time parsing has filled
  // them.
  command::SetRun(app, [o] { return Run(*o); });
}

}  // namespace quorvel::cmd::api
