/*
 * Offers four fake providers to one registry through RegisterInOrder, two of which must be
 * refused: one repeats a type already taken, the other has a malformed type. The outcome is
 * checked from both sides, by what the registry then holds and by the JSON log, captured in a
 * string stream and parsed one record per line.
 */
#include "app/providers.h"

#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "runtime/errors.h"
#include "support/fake_runtime.h"

namespace halvo::app {
namespace {

TEST(RegisterInOrder, RefusedProviderIsLoggedAndTheRestStillRegistered) {
  std::ostringstream out;
  auto log = logger::New("info", "json", &out);
  ASSERT_TRUE(log);
  runtime::Registry registry;

  auto first = std::make_shared<fakes::FakeProvider>("docker");
  auto second = std::make_shared<fakes::FakeProvider>("docker");
  auto bad = std::make_shared<fakes::FakeProvider>("Bad Type");
  auto later = std::make_shared<fakes::FakeProvider>("daemon");
  RegisterInOrder(registry, **log, {first, second, bad, later});

  // The first provider of a type keeps it; the one after the refusals is still registered.
  auto got = registry.Get("docker");
  ASSERT_TRUE(got);
  // Both fakes have the type "docker", so only the pointer can tell which one was kept.
  EXPECT_EQ(got->get(), first.get());
  EXPECT_TRUE(registry.Get("daemon"));
  // Four offered less two refused.
  EXPECT_EQ(registry.Providers().size(), 2u);

  std::istringstream lines(out.str());
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  auto dup = boost::json::parse(line).as_object();
  EXPECT_EQ(dup["level"].as_string(), "ERROR");
  EXPECT_EQ(dup["msg"].as_string(), "registering provider failed");
  EXPECT_EQ(dup["type"].as_string(), "docker");
  EXPECT_EQ(dup["err"].as_string(), R"(runtime: already exists: provider "docker")");

  ASSERT_TRUE(std::getline(lines, line));
  auto invalid = boost::json::parse(line).as_object();
  EXPECT_EQ(invalid["type"].as_string(), "Bad Type");
  // Only the start of the error is pinned, which leaves the wording of the detail free to change.
  EXPECT_TRUE(std::string_view(invalid["err"].as_string()).starts_with("runtime: invalid spec")) << line;

  // The logger runs at info level, so this also shows that the two successful registrations write
  // no info record.
  EXPECT_FALSE(std::getline(lines, line)) << "unexpected record: " << line;
}

}  // namespace
}  // namespace halvo::app
