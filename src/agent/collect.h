// What the hello and every heartbeat say about the host and the providers.
//
// None of these fail: a fact that cannot be read stays at its zero value
// (the temperature is left out), and a provider that is unavailable or
// cannot list is reported as such or left out of the counts, so a partial
// report is always sent. They call providers and may overlap with request
// handlers; nothing is cached between calls.
#pragma once

#include <string>
#include <vector>

#include "host/hoststat.h"
#include "core/context.h"
#include "protocol/session_records.h"
#include "runtime/registry.h"

namespace halvo::agent {

protocol::HostInfo collectHostInfo(const Context& ctx, hoststat::HostStats& host, const std::string& version);
// Also advances the process-wide CPU sample of host.
protocol::HostMetrics collectHostMetrics(const Context& ctx, hoststat::HostStats& host);
// Every registered provider, available or not, ordered by runtime type.
std::vector<protocol::ProviderInfo> collectProviders(const Context& ctx, const runtime::Registry& registry);
// Runtimes per state of every available provider whose listing succeeds.
std::vector<protocol::RuntimeCounts> collectRuntimeCounts(const Context& ctx, const runtime::Registry& registry);

}  // namespace halvo::agent
