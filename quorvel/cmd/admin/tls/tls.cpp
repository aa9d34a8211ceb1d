/*
 * Three certificate commands are registered here and run against one directory of key files. Add
 * binds the command line to option structs that the run callbacks keep alive, and CLI11 fills
 * those structs before a callback starts. A run opens the directory, looks at which files exist,
 * checks the names, generates, saves and prints the certificate. The root has to be made first,
 * because the server and client runs load its key to sign with. A wrong state of the directory is
 * logged and ends in success, while refused arguments and failed steps travel back as errors.
 */
#include "quorvel/cmd/admin/tls/tls.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/logger/logger.h"
#include "quorvel/cmd/admin/tls/prompt.h"
#include "quorvel/cmd/command/command.h"
#include "quorvel/cmd/devtool/options.h"
#include "quorvel/tlsmanager/tlsmanager.h"

namespace quorvel::cmd::admin::tls {
namespace {

namespace errors = orvane::common::lib::errors;
namespace logger = orvane::common::lib::logger;
namespace tlsmanager = quorvel::tlsmanager;

// CLI11 stores references to these fields at registration and writes to them at parse time, so an
// instance must keep its address until the command has run.
struct Common {
  std::string dir;
  unsigned years = 0;
  std::string cn;
  std::string o;
};

// The initial lists apply when the option is absent. Giving `-n alpha` leaves alpha alone, without
// localhost.
struct ServerOptions : Common {
  std::vector<std::string> san_domain{"localhost"};
  std::vector<std::string> san_ip{"127.0.0.1"};
};

// An empty `password` means that RunClient has to prompt for one.
struct ClientOptions : Common {
  std::string pfx;
  std::string password;
};

// The length is passed explicitly because a string_view need not end in a zero byte. The extra
// line feed follows whatever line feed the PEM already ends with.
void PrintPEM(std::string_view pem) {
  std::fwrite(pem.data(), 1, pem.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Logs a failure at error level with its message and hands it to the root: the command ends
// with status 1.
errors::Error Failed(const errors::Error& err, std::string_view message,
                     std::source_location loc = std::source_location::current()) {
  // `loc` defaults to the place of the call, so the error records the failing step and not this
  // helper. The message becomes part of a format string here and must not contain a percent sign.
  logger::Errorf(std::string(message) + ": %v", err);
  return errors::Errorsfl(err, loc, "%s", message);
}

// The manager of the directory; steps 1 and 2 of every command.
errors::Result<std::unique_ptr<tlsmanager::TLSManager>> Open(const std::string& dir) {
  // This refusal is returned without the log line that Failed writes.
  if (dir.empty()) return errors::Errorf("bad directory value");
  auto m = tlsmanager::NewTLSManager(dir);
  if (!m) return Failed(m.error(), "failed to create directory");
  return std::move(*m);
}

// Trimmed CN and O, each required.
errors::Result<void> Names(Common& c) {
  // The trimmed text is written back, so the certificate gets it too. The parser's own required()
  // is satisfied by a blank argument such as " ", which is why emptiness is tested again. With
  // both blank, CN is the one reported.
  c.cn = devtool::TrimSpace(c.cn);
  if (c.cn.empty()) return errors::Errorf("CN parameter required");
  c.o = devtool::TrimSpace(c.o);
  if (c.o.empty()) return errors::Errorf("O parameter required");
  return {};
}

errors::Result<void> RunRoot(Common& c) {
  auto m = TRY(Open(c.dir));
  // Checked before the names, so a second run reports the existing files even when its CN is
  // blank.
  if (m->HasTlsRoot()) {
    logger::Errorf("root certificate and key files already exist");
    return {};
  }
  TRY(Names(c));
  auto pem = m->GenerateTlsRoot(c.cn, c.o, static_cast<int>(c.years));
  if (!pem) return Failed(pem.error(), "failed to generate root key and certificate");
  auto saved = m->SaveRootCertKey(pem->Cert, pem->Key);
  // Wiped between the save and the check of its result, so the key is cleared from this buffer on
  // the failure path as well.
  OPENSSL_cleanse(pem->Key.data(), pem->Key.size());
  if (!saved) return Failed(saved.error(), "failed to save root key and certificate file");
  PrintPEM(pem->Cert);
  logger::Infof("key and certificate files saved in %v", c.dir);
  return {};
}

errors::Result<void> RunServer(ServerOptions& c) {
  auto m = TRY(Open(c.dir));
  // A missing root is logged and ends with success, ahead of any check of the names.
  if (!m->HasTlsRoot()) {
    logger::Errorf("root certificate and key files do not exsit");
    return {};
  }
  if (m->HasTlsServer()) {
    logger::Errorf("server certificate and key files already exist");
    return {};
  }
  TRY(Names(c));
  // The signing key is read after the arguments have passed, so a refused name does not bring it
  // into memory.
  auto ca = m->LoadRootCertKey();
  if (!ca) return Failed(ca.error(), "failed to load root key and certificate files");
  auto pem = m->GenerateTlsServer(ca->Cert, ca->Key, c.cn, c.o, static_cast<int>(c.years), c.san_domain, c.san_ip);
  if (!pem) return Failed(pem.error(), "failed to generate server key and certificate");
  auto saved = m->SaveServerCertKey(pem->Cert, pem->Key);  // prints the certificate itself
  OPENSSL_cleanse(pem->Key.data(), pem->Key.size());
  if (!saved) return Failed(saved.error(), "failed to save server key and certificate file");
  PrintPEM(pem->Cert);
  logger::Infof("key and certificate files saved in %v", c.dir);
  return {};
}

errors::Result<void> RunClient(ClientOptions& c) {
  auto m = TRY(Open(c.dir));
  if (!m->HasTlsRoot()) {
    logger::Errorf("root certificate and key files do not exsit");
    return {};
  }
  TRY(Names(c));
  // " c.pfx " becomes c.pfx, a path relative to the working directory and not to the TLS
  // directory.
  c.pfx = devtool::TrimSpace(c.pfx);
  if (c.pfx.empty()) return errors::Errorf("PFXFileName parameter required");

  std::string password = c.password;
  // The destructors clear both strings on every return below. Wipe holds a reference, so it clears
  // the buffer the string has at that moment, and the string must be declared before its Wipe.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{password}, wipe_option{c.password};
  // A password given with -p is used as it stands. Trimming applies to typed entries, so blanks
  // passed with -p count as a password.
  if (password.empty()) {
    password = devtool::TrimSpace(ReadPassword("Enter pfx password: "));
    if (password.empty()) {
      logger::Warnf("password is empty");
      return {};
    }
    std::string again = devtool::TrimSpace(ReadPassword("Re-Enter pfx password: "));
    Wipe wipe_again{again};
    if (again != password) {
      logger::Warnf("passwords do not match");
      return {};
    }
  }

  // Loaded once the password is settled, so an abandoned prompt ends without reading the root key.
  auto ca = m->LoadRootCertKey();
  if (!ca) return Failed(ca.error(), "failed to load root key and certificate files");
  auto bundle = m->GenerateTlsClient(ca->Cert, ca->Key, c.cn, c.o, static_cast<int>(c.years), password);
  if (!bundle) return Failed(bundle.error(), "failed to generate client key and certificate");
  auto saved = tlsmanager::WritePrivateFile(c.pfx, bundle->PFX);
  if (!saved) return Failed(saved.error(), "failed to save client pfxe file");
  PrintPEM(bundle->CertPEM);
  logger::Infof("pfx file saved in %v", c.pfx);
  return {};
}

// The options every certificate command has, and its positional names.
CLI::App* AddCommand(CLI::App* tls, std::string_view name, std::string_view description, std::string_view alias,
                     Common& c, unsigned years) {
  CLI::App* app = command::Add(tls, name, description, {alias});
  devtool::AddTLSDir(app, &c.dir);
  devtool::AddValidYears(app, &c.years, years);
  // Positionals are filled in the order they are added: CN, then O, then the PFXFileName that Add
  // appends for the client.
  app->add_option("CN", c.cn, "Common name")->required();
  app->add_option("O", c.o, "Organisation")->required();
  return app;
}

// A list option: one whole value per occurrence; the first occurrence replaces the default.
void AddList(CLI::App* app, const std::string& names, std::vector<std::string>& list, const std::string& help) {
  app->add_option(names, list, help)->allow_extra_args(false)->capture_default_str();
}

}  // namespace

void Add(CLI::App* admin) {
  CLI::App* tls = command::AddGroup(admin, "tls", "Manage TLS keys and certificates");

  // The lambda's copy of the shared pointer keeps the options alive after Add returns, while CLI11
  // still refers to their fields.
  auto root = std::make_shared<Common>();
  CLI::App* r = AddCommand(tls, "root", "Create RootCA TLS keys and certificates", "rt", *root, 10);
  command::SetRun(r, [root] { return RunRoot(*root); });

  auto server = std::make_shared<ServerOptions>();
  CLI::App* s = AddCommand(tls, "server", "Create Server TLS keys and certificates", "srv", *server, 5);
  AddList(s, "-n,--san-domain", server->san_domain, "SubjectAltName DNS field of TLS Certificate");
  AddList(s, "-i,--san-ip", server->san_ip, "SubjectAltName IP field of TLS Certificate");
  command::SetRun(s, [server] { return RunServer(*server); });

  auto client = std::make_shared<ClientOptions>();
  CLI::App* c = AddCommand(tls, "client", "Create Client TLS keys and certificates", "cl", *client, 2);
  c->add_option("PFXFileName", client->pfx, "Client bundle file")->required();
  c->add_option("-p,--password", client->password, "PFX file password");
  command::SetRun(c, [client] { return RunClient(*client); });
}

}  // namespace quorvel::cmd::admin::tls
