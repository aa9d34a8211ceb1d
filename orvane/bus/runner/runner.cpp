/*
 * Turns a service's settings and its own description into a single pubsub::Run call. The first
 * callback fills the binds map and starts the endpoints, the second makes the subscriptions. Both
 * hold references to locals of Run or to the caller's records, so they must not be called after
 * Run returns.
 */
#include "orvane/bus/runner/runner.h"

#include "orvane/common/lib/metrics/http.h"

namespace orvane::bus::runner {

namespace metrics = ::orvane::common::lib::metrics;

void Run(const Settings& settings, const Service& service) {
  pubsub::Binds own;
  pubsub::Binds& binds = settings.AllBinds ? *settings.AllBinds : own;
  pubsub::RunSettings s;
  s.Buz = settings.Buz;
  s.UseTasks = settings.UseTasks;
  s.UseQueue = settings.UseQueue;
  s.QueueName = settings.QueueName;
  s.AllBinds = &binds;
  s.Notifier = settings.Notifier;
  s.Turns = settings.Turns;
  s.StartMetrics = [&settings, &service](pubsub::Binds& b) {
    if (!settings.Metrics.empty()) {
      b["metrics"] = settings.Metrics;
      metrics::StartMetrics(settings.Metrics);
    }
    for (const Endpoint& e : service.Endpoints) {
      // An empty address skips the binds entry as well as the start, so the role is not recorded
      // as served.
      if (e.Address.empty()) continue;
      b[e.Role] = e.Address;
      e.Start(e.Address);
    }
  };
  // The ping answer is subscribed here rather than by pubsub::Run, so that what follows it
  // comes after it.
  const bool pingable = settings.Pingable || service.AlwaysPing;
  s.Subscribe = [&service, &binds, pingable](pubsub::SubscribtionInfo& info) {
    if (service.Subscribe) service.Subscribe(info);
    if (pingable) info.AddPongSubscription(binds);
    if (service.AfterPing) service.AfterPing(info);
  };
  pubsub::Run(s);
}

}  // namespace orvane::bus::runner
