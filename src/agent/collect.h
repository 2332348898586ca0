// What the hello and every heartbeat say about the host and the providers.
//
// None of these fail: a fact that cannot be read stays at its zero value
// (the temperature is left out), and a provider that is unavailable or
// cannot list is reported as such or left out of the counts, so a partial
// report is always sent. They call providers and may overlap with request
// handlers; nothing is cached between calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "host/host_facts.h"
#include "protocol/session_records.h"
#include "runtime/registry.h"

namespace halvo::agent {

protocol::HostInfo CollectHostInfo(const Context& ctx, host::HostStats& host, const std::string& version);
// Also advances the process-wide CPU sample of host.
protocol::HostMetrics CollectHostMetrics(const Context& ctx, host::HostStats& host);
// Every registered provider, available or not, ordered by runtime type.
std::vector<protocol::ProviderInfo> CollectProviders(const Context& ctx, const runtime::Registry& registry);
// Runtimes per state of every provider that providers (what
// CollectProviders returned) shows available and whose listing succeeds.
// A provider whose listing does not answer within the provider deadline is
// marked unavailable in providers, with the reason.
//
// Every provider call of these runs under runtime::kProviderAnswerDeadline:
// one provider that hangs delays a heartbeat by that much, never stops it.
std::vector<protocol::RuntimeCounts> CollectRuntimeCounts(const Context& ctx, const runtime::Registry& registry,
                                                          std::vector<protocol::ProviderInfo>& providers);

// What a session says about the host: the content of its hello and of each
// heartbeat. Both wait for the providers' answers until ctx's deadline (at
// most runtime::kProviderAnswerDeadline); a provider that has not answered
// by then is reported by its previous answer, or as unavailable before it
// ever answered, and is not asked again while its call is in flight.
// Thread-safe.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual protocol::Hello CollectHello(const Context& ctx) = 0;
  virtual protocol::Heartbeat CollectHeartbeat(const Context& ctx) = 0;
};

// The collector of a real agent: the host's facts from `host`, the
// providers of `registry`, the agent's build `version`, and the features
// the agent serves.
std::shared_ptr<Collector> NewHostCollector(host::HostStats& host, std::shared_ptr<const runtime::Registry> registry,
                                            std::string version);

}  // namespace halvo::agent
