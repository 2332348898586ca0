#include "rpc/wire_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/context.h"
#include "runtime/errors.h"

namespace halvo::rpc {
namespace {

struct Case {
  Error err;
  std::string code;
};

// Every table answers with the error's full text; only the code differs.
void ExpectCodes(const WireRules& rules, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto wire = rules(c.err);
    EXPECT_EQ(wire.code, c.code) << c.err.Message();
    EXPECT_EQ(wire.message, c.err.Message());
  }
}

TEST(PerrTest, CodeFollowsTheWrappedErrorAndMessageIsTheFullText) {
  ExpectCodes(RuntimeRules(),
              {
                  {Wrap("docker: get", WrapSuffix(runtime::kErrNotFound, "container abc")), "not_found"},
                  {runtime::kErrNotSupported, "not_supported"},
                  {Wrap("a", Wrap("b", runtime::kErrUnavailable)), "unavailable"},
                  {WrapSuffix(runtime::kErrInvalidSpec, "image is required"), "invalid"},
                  {Wrap("daemon: start web", runtime::kErrInvalidTransition), "invalid"},
                  {Wrap("exec", kErrDeadlineExceeded), "timeout"},
                  // A cancelled context is the agent giving up, not the caller's limit.
                  {Wrap("exec", kErrCanceled), "internal"},
                  // Conflicts have no code of their own.
                  {Wrap("daemon: create", WrapSuffix(runtime::kErrAlreadyExists, "daemon \"web\"")), "internal"},
                  // File-system kinds are not the runtime model's business.
                  {Error::FromErrno("open /x", ENOENT), "internal"},
                  {Error("boom"), "internal"},
              });
  EXPECT_EQ(Perr(runtime::kErrNotFound), RuntimeRules()(runtime::kErrNotFound));
}

TEST(FileRulesTest, CodeFollowsTheErrnoKindThroughWrapping) {
  ExpectCodes(FileRules(),
              {
                  {Wrap("fs.mkdir", Error::FromErrno("mkdir /srv/a", EEXIST)), "invalid"},
                  // A rename onto a non-empty directory: the target exists.
                  {Error::FromErrno("rename /a /b", ENOTEMPTY), "invalid"},
                  {Wrap("fs.stat", Wrap("resolve", Error::FromErrno("lstat /srv/x", ENOENT))), "not_found"},
                  {Error::FromErrno("open /etc/shadow", EACCES), "invalid"},
                  {Error::FromErrno("chmod /x", EPERM), "invalid"},
                  {Error::FromErrno("write /x", ENOSPC), "internal"},
                  {Error::FromErrno("open /x", ENOTDIR), "internal"},
                  // The text alone never decides: this is no errno failure.
                  {Error("open /x: no such file or directory"), "internal"},
                  {runtime::kErrNotFound, "internal"},
              });
}

TEST(WireErrorTest, KeepsItsCodeInEveryTableThroughWrapping) {
  const Error refused = WireError(protocol::kCodeInvalid, "path is outside the directories this access covers");
  EXPECT_EQ(refused.Message(), "path is outside the directories this access covers");
  for (const WireRules* rules : {&RuntimeRules(), &FileRules()}) {
    EXPECT_EQ((*rules)(refused), protocol::NewError("invalid", "path is outside the directories this access covers"));
    EXPECT_EQ((*rules)(Wrap("fs.list", refused)).code, "invalid");
  }
  // The nearest explicit code wins over the sentinels and kinds inside it.
  EXPECT_EQ(Perr(WireError(protocol::NewError("unavailable", "busy"))).code, "unavailable");
  EXPECT_EQ(FileRules()(Wrap("fs.copy", WireError(protocol::kCodeInternal, "copy loops"))).code, "internal");
  // An unknown code would mean nothing to the control plane.
  EXPECT_EQ(Perr(WireError("teapot", "short and stout")).code, "internal");
}

TEST(WireRulesTest, ModuleTablesAddRulesAfterTheOnesTheyExtend) {
  const Error engine_gone("docker: engine gone");
  const WireRules docker = RuntimeRules().With({
      {Wraps(engine_gone), protocol::kCodeUnavailable},
      // Never reached for a runtime sentinel: the runtime rules come first.
      {Wraps(runtime::kErrNotFound), protocol::kCodeInternal},
  });
  ExpectCodes(docker, {
                          {Wrap("docker: ping", engine_gone), "unavailable"},
                          {runtime::kErrNotFound, "not_found"},
                          {Error("other"), "internal"},
                      });
  // The table it was built from is unchanged.
  EXPECT_EQ(Perr(engine_gone).code, "internal");
}

}  // namespace
}  // namespace halvo::rpc
