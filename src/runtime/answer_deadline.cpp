#include "runtime/answer_deadline.h"

#include <fmt/format.h>

#include "core/duration.h"

namespace halvo::runtime {
namespace {

const Error kErrDidNotAnswer{"provider did not answer"};

std::string Within(Duration deadline) { return fmt::format("did not answer within {}", FormatDuration(deadline)); }

}  // namespace

runtime::Availability AvailabilityWithin(const Context& ctx, Provider& provider, Duration deadline) {
  auto [limited, cancel] = WithTimeout(ctx, deadline);
  auto a = provider.Availability(limited);
  const bool late = limited.Done() && !ctx.Done();
  cancel();
  if (late && !a.available) {
    a.message = a.message.empty() ? Within(deadline) : Within(deadline) + ": " + a.message;
  }
  return a;
}

Result<std::vector<Descriptor>> ListWithin(const Context& ctx, Provider& provider, Duration deadline) {
  auto [limited, cancel] = WithTimeout(ctx, deadline);
  auto list = provider.List(limited);
  const bool late = limited.Done() && !ctx.Done();
  cancel();
  if (!list && late) {
    return Fail(
        Error(fmt::format("provider {}: {}: {}", provider.Type().str(), Within(deadline), list.error().Message()),
              kErrDidNotAnswer));
  }
  return list;
}

bool DidNotAnswer(const Error& err) { return Is(err, kErrDidNotAnswer); }

}  // namespace halvo::runtime
