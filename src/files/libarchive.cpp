#include "files/libarchive.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace halvo::files {

Error Libarchive::Err(struct archive* a, std::string_view what) const {
  const char* msg = archive_error_string(a);
  return Error(fmt::format("{}: {}", what, msg != nullptr ? msg : "unknown libarchive error"));
}

namespace {

Result<Libarchive> Load() {
  // Never closed: the functions stay in use for the life of the process.
  void* lib = ::dlopen("libarchive.so.13", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    return Fail(Error(fmt::format("libarchive: {} (install libarchive13)", ::dlerror())));
  }
  Libarchive t;
// decltype takes only the type from the header, so nothing here needs linking. One missing
// function fails the whole load.
#define HALVO_LIBARCHIVE_LOAD(name)                                  \
  t.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name)); \
  if (t.name == nullptr) return Fail(Error("libarchive: missing function " #name));
  HALVO_LIBARCHIVE_FUNCTIONS(HALVO_LIBARCHIVE_LOAD)
#undef HALVO_LIBARCHIVE_LOAD
  return t;
}

}  // namespace

ArchiveLocale::ArchiveLocale() {
  // Made once and never freed: every thread may use it at any time.
  static const locale_t kUtf8 = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  if (kUtf8 != static_cast<locale_t>(0)) saved_ = ::uselocale(kUtf8);
}

ArchiveLocale::~ArchiveLocale() {
  if (saved_ != nullptr) ::uselocale(saved_);
}

Result<const Libarchive*> LoadLibarchive() {
  // A failure is kept as well: later calls get the same error without another attempt.
  static const Result<Libarchive> kTable = Load();
  if (!kTable) return Fail(kTable.error());
  return &*kTable;
}

}  // namespace halvo::files
