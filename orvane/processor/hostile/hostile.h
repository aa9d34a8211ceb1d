// Hostile requests for the processor services, and the check of what a service answers them:
// shared by the hostile-request test and the fuzz target, so both cover every bound row.
//
// The check runs a row's frame callback directly on a request message that keeps the reply
// (no bus threads) and finds fault with anything but:
//   - a body that is not the service's request record: exactly one "error" header, no body;
//   - otherwise: no "error" header and a body that is the service's response record with an
//     acknowledgement present; when `Err` is set, the acknowledgement is the failure form
//     (file: Status 2, Header the trace-file path, Body empty; legacy: Type 255, Data the
//     trace-file path); a request that cannot be processed has a non-empty `Err`.
//
// Thread safety: the functions hold no state; the check calls the row's entry point.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/processor/frame/app.h"
#include "orvane/processor/frame/handler.h"
#include "orvane/processor/frame/table.h"

namespace orvane::processor::hostile {

namespace frame = ::orvane::processor::frame;
namespace bus = ::orvane::bus::bus;
namespace pubsub = ::orvane::bus::pubsub;
namespace errors = ::orvane::common::lib::errors;

// A delivered request that keeps the reply given to `Respond`.
class Request : public pubsub::Message {
 public:
  Request(std::string subject, bus::Bytes body) : subject_(std::move(subject)), body_(std::move(body)) {}
  Message& AddHeader(std::string_view key, std::string_view value) override {
    headers_[std::string(key)].emplace_back(value);
    return *this;
  }
  errors::Result<pubsub::MessagePtr> Call(std::chrono::milliseconds) override {
    return errors::Errorf("a kept request cannot be called");
  }
  const std::vector<std::uint8_t>& GetBody() const override { return body_; }
  std::string GetHeader(std::string_view key) const override {
    const auto it = headers_.find(std::string(key));
    return it == headers_.end() || it->second.empty() ? std::string() : it->second.front();
  }
  std::vector<std::string> GetHeaders(std::string_view key) const override {
    const auto it = headers_.find(std::string(key));
    return it == headers_.end() ? std::vector<std::string>{} : it->second;
  }
  std::string GetSubject() const override { return subject_; }
  pubsub::SubscriptionPtr GetSubscription() const override { return nullptr; }
  errors::Result<void> Respond(const pubsub::MessagePtr& reply) override {
    std::lock_guard l(mu_);
    ++replies_;
    reply_ = reply;
    return {};
  }
  errors::Result<void> Send() override { return errors::Errorf("a kept request cannot be sent"); }
  Message& SetBody(std::vector<std::uint8_t> body) override {
    body_ = std::move(body);
    return *this;
  }

  pubsub::MessagePtr Reply() const {
    std::lock_guard l(mu_);
    return reply_;
  }
  int Replies() const {
    std::lock_guard l(mu_);
    return replies_;
  }

 private:
  std::string subject_;
  bus::Bytes body_;
  std::map<std::string, std::vector<std::string>> headers_;
  mutable std::mutex mu_;
  pubsub::MessagePtr reply_;
  int replies_ = 0;
};

// One hostile request: what it is, and its BSON body.
struct Case {
  std::string name;
  bus::Bytes body;
};

// The pipeline label of a row: its method label without "process-" ("full-receipt4").
inline std::string Metric(const frame::SubjectRow& row) {
  std::string m(row.Method);
  return m.starts_with("process-") ? m.substr(8) : m;
}

namespace detail {

inline bus::Bytes Filled(std::size_t n, std::uint8_t v) { return bus::Bytes(n, v); }

// Requests that are whole but cannot be processed: every field the pipelines read is garbage
// or cut, one defect per case on a base that is already unusable (its file is 0xFF bytes).
template <class Req>
std::vector<std::pair<std::string, Req>> Mutations(const Req& base) {
  std::vector<std::pair<std::string, Req>> out;
  auto add = [&](std::string name, auto change) {
    Req r = base;
    change(r);
    out.emplace_back(std::move(name), std::move(r));
  };
  add("base", [](Req&) {});
  add("no File", [](Req& r) { r.File.reset(); });
  for (std::size_t n = 0; n < 16; ++n) {
    add("DHkey of " + std::to_string(n) + " bytes", [n](Req& r) { r.DHkey = Filled(n, 0x11); });
  }
  for (std::size_t n : {0, 63, 65}) {
    add("CardPublicKey of " + std::to_string(n) + " bytes", [n](Req& r) { r.CardPublicKey = Filled(n, 0x22); });
  }
  add("empty Seed", [](Req& r) { r.Seed.clear(); });
  for (const char* tid : {"", "ZZ", "ZZ0000000000", "zz000000000000", "ZZ00000000000G", "ZZ000000000000x", "../../etc/pw"}) {
    add(std::string("TerminalID \"") + tid + "\"", [tid](Req& r) { r.TerminalID = tid; });
  }
  add("KeyType -1", [](Req& r) { r.KeyType = -1; });
  return out;
}

}  // namespace detail

inline std::vector<Case> FileCases(std::uint8_t version) {
  bus::ProcessFileRequest base;
  base.TerminalID = "ZZ000000000000";
  base.SenderInfo = bus::SenderInfo{"Quorvel", "0123abcd", "1.0.0"};
  base.ProtoVersion = 6;
  base.AppletVersion = 0x0400;
  base.File = bus::File{bus::FileType::FullReceipt, version, detail::Filled(32, 0xFF), detail::Filled(64, 0xFF), 0,
                        detail::Filled(4, 0xFF), {}};
  base.DHkey = detail::Filled(64, 0x11);
  base.Seed = detail::Filled(32, 0x33);
  base.CardPublicKey = detail::Filled(64, 0x22);
  base.KeyType = 9;
  auto muts = detail::Mutations(base);
  auto add = [&](std::string name, auto change) {
    bus::ProcessFileRequest r = base;
    change(r);
    muts.emplace_back(std::move(name), std::move(r));
  };
  add("empty Header and Body", [](auto& r) { r.File->Header.clear(), r.File->Body.clear(); });
  for (std::size_t n : {1, 3, 7, 15, 17, 31, 33}) {
    add("Header of " + std::to_string(n) + " bytes", [n](auto& r) { r.File->Header = detail::Filled(n, 0x44); });
    add("Body of " + std::to_string(n) + " bytes", [n](auto& r) { r.File->Body = detail::Filled(n, 0x55); });
  }
  add("empty Tag", [](auto& r) { r.File->Tag.clear(); });
  add("no SenderInfo", [](auto& r) { r.SenderInfo.reset(); });
  std::vector<Case> out;
  for (auto& [name, req] : muts) out.push_back({name, *bus::Marshal(req)});
  return out;
}

inline std::vector<Case> LegacyCases() {
  bus::ProcessLegacyFileRequest base;
  base.TerminalID = "ZZ000000000000";
  base.SenderID = 1;
  base.ProtoVersion = 4;
  base.AppletVersion = 0x0400;
  base.File = bus::LegacyFile{3, detail::Filled(96, 0xFF)};
  base.DHkey = detail::Filled(64, 0x11);
  base.Seed = detail::Filled(32, 0x33);
  base.CardPublicKey = detail::Filled(64, 0x22);
  base.KeyType = 9;
  auto muts = detail::Mutations(base);
  for (std::size_t n : {0, 1, 3, 7, 15, 17, 31, 33}) {
    bus::ProcessLegacyFileRequest r = base;
    r.File->Data = detail::Filled(n, 0x44);
    muts.emplace_back("Data of " + std::to_string(n) + " bytes", std::move(r));
  }
  std::vector<Case> out;
  for (auto& [name, req] : muts) out.push_back({name, *bus::Marshal(req)});
  return out;
}

// The hostile requests for a row's service.
inline std::vector<Case> CasesFor(const frame::SubjectRow& row) {
  if (frame::ServiceOf(row.Service).Records == frame::Records::Legacy) return LegacyCases();
  // The file version the row's subject carries ("receipt.encrypted.full.7" -> 7).
  const auto dot = row.Subject.rfind('.');
  const int v = std::atoi(std::string(row.Subject.substr(dot + 1)).c_str());
  return FileCases(static_cast<std::uint8_t>(v));
}

namespace detail {

inline std::string Text(const bus::Bytes& b) { return std::string(b.begin(), b.end()); }

template <class Resp>
std::string CheckResponse(const Resp& r, bool mustFail) {
  if (!r.AckFile) return "no acknowledgement";
  if (mustFail && r.Err.empty()) return "a request that cannot be processed answered an empty Err";
  if (r.Err.empty()) return "";
  if constexpr (std::is_same_v<Resp, bus::ProcessFileResponse>) {
    if (r.AckFile->Status != 2) return "failure acknowledgement with Status " + std::to_string(r.AckFile->Status);
    if (!Text(r.AckFile->Header).ends_with("-error.txt")) return "failure acknowledgement without the trace path";
    if (!r.AckFile->Body.empty()) return "failure acknowledgement with a Body";
  } else {
    if (r.AckFile->Type != 255) return "failure acknowledgement of Type " + std::to_string(r.AckFile->Type);
    if (!Text(r.AckFile->Data).ends_with("-error.txt")) return "failure acknowledgement without the trace path";
  }
  return "";
}

}  // namespace detail

// What is wrong with the answer of `app` (whose service holds `row`) to `body`; "" when
// nothing. `mustFail`: the request cannot be processed.
inline std::string Check(const frame::App& app, const frame::SubjectRow& row, bus::Bytes body, bool mustFail) {
  const bool legacy = frame::ServiceOf(row.Service).Records == frame::Records::Legacy;
  const bool decodes = legacy ? bus::Unmarshal<bus::ProcessLegacyFileRequest>(body).has_value()
                              : bus::Unmarshal<bus::ProcessFileRequest>(body).has_value();
  auto req = std::make_shared<Request>(std::string(row.Subject), std::move(body));
  req->AddHeader("id", "hostile").AddHeader("client-tcp-addr", "127.0.0.1:40000");
  app.Callback(row, req);
  if (req->Replies() != 1) return "answered " + std::to_string(req->Replies()) + " times";
  const auto reply = req->Reply();
  if (!reply) return "null reply";
  const auto errs = reply->GetHeaders("error");
  if (!decodes) {
    if (errs.size() != 1 || errs[0].empty()) return "an undecodable request without exactly one error header";
    if (!reply->GetBody().empty()) return "an undecodable request answered with a body";
    return "";
  }
  if (!errs.empty()) return "error header \"" + errs[0] + "\" on a decodable request";
  if (legacy) {
    auto r = bus::Unmarshal<bus::ProcessLegacyFileResponse>(reply->GetBody());
    if (!r) return "reply body is no response: " + r.error().Text();
    return detail::CheckResponse(*r, mustFail);
  }
  auto r = bus::Unmarshal<bus::ProcessFileResponse>(reply->GetBody());
  if (!r) return "reply body is no response: " + r.error().Text();
  return detail::CheckResponse(*r, mustFail);
}

// Entry points for every subject that refuse every file through the failure protocol: what a
// pipeline answers a file it cannot process (the check's own reference).
inline std::shared_ptr<frame::EntryPoints> Refusing() {
  auto e = std::make_shared<frame::EntryPoints>();
  for (const auto& row : frame::Subjects()) {
    const std::string metric = Metric(row);
    if (frame::ServiceOf(row.Service).Records == frame::Records::File) {
      (void)e->Bind(row.Subject, frame::FileEntry([metric](const frame::ProcessReceiptHandler& h,
                                                           const bus::ProcessFileRequest& req) {
        frame::FilePipeline p(h, req, metric);
        return p.Fail({"decode header fail", "error.receipt.full.decode.header"}, errors::Errorf("refused"));
      }));
    } else {
      (void)e->Bind(row.Subject, frame::LegacyEntry([metric](const frame::ProcessReceiptHandler& h,
                                                             const bus::ProcessLegacyFileRequest& req) {
        frame::LegacyPipeline p(h, req, metric);
        return p.Fail({"decode header fail", "error.zreport.decode.header"}, errors::Errorf("refused"));
      }));
    }
  }
  return e;
}

}  // namespace orvane::processor::hostile
