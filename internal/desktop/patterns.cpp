/*
 * Builds one shared set of regular expressions and hands out read-only access to it. The start-up
 * call compiles and checks the whole set before publishing it through a pointer, and the accessor
 * relies on that pointer. The accessor takes no lock, so the start-up call must finish before
 * other threads use it.
 */
#include "internal/desktop/patterns.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quarrix::desktop {
namespace {

std::once_flag once;
std::unique_ptr<const Patterns> compiled;
base::Status compile_status = base::Ok();

}  // namespace

Patterns::Patterns()
    : CVE(R"(^CVE-[0-9]{4}-[0-9]{4,}$)"),
      HostActionValue(R"(^[A-Za-z0-9][A-Za-z0-9_.@\\:\x20-]{0,255}$)"),
      HostActionBraces(R"(^[A-Za-z0-9{][A-Za-z0-9_.@\\:{} -]{0,255}$)"),
      HostName(R"(^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$)"),
      HostActionPath(R"(^[A-Za-z0-9][A-Za-z0-9_ /+.-]{0,127}$)"),
      LowerHex32(R"(^[0-9a-f]{32}$)"),
      InvitationLabel(R"(^[A-Za-z0-9][A-Za-z0-9._-]{2,63}$)"),
      SHA256Hex(R"(^[0-9a-f]{64}$)"),
      SoftwareToken(R"(^[a-zA-Z0-9][a-zA-Z0-9_.+-]{0,47}$)") {}

base::Status CompilePatterns() {
  std::call_once(once, [] {
    auto p = std::make_unique<Patterns>();
    // RE2 does not throw on a bad expression; it reports it through ok(). The first failure is
    // kept in compile_status, and later calls return it without a retry.
    for (const RE2* re : {&p->CVE, &p->HostActionValue, &p->HostActionBraces, &p->HostName,
                          &p->HostActionPath, &p->LowerHex32, &p->InvitationLabel, &p->SHA256Hex,
                          &p->SoftwareToken}) {
      if (!re->ok()) {
        compile_status = base::Errorf("compile pattern %q: %s", re->pattern(), re->error());
        return;
      }
    }
    // Reached when the whole set is valid. After a failure the pointer stays null, so patterns()
    // aborts.
    compiled = std::move(p);
  });
  return compile_status;
}

const Patterns& patterns() {
  if (!compiled) {
    std::fprintf(stderr, "desktop patterns used before CompilePatterns\n");
    std::abort();
  }
  return *compiled;
}

}  // namespace quarrix::desktop
