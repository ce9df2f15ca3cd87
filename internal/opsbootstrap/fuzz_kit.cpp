// The kit reader on any bytes: never a crash, and an accepted kit yields a
// command.
#include <cstdint>
#include <cstdlib>

#include "internal/opsbootstrap/internal.h"
#include "internal/opsbootstrap/kit.h"

// Feeds the same arbitrary bytes to three kit entry points, using them as both package and kit for
// VerifyPackageForKit. The request is static, so it is built once and stays the same for every
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix::opsbootstrap;
  const quarrix::base::ByteView kit(data, size);
  static const KitRequest request{.ID = "inst-1",
                                  .Subject = "web-01",
                                  .Platform = "linux-amd64",
                                  .URL = "https://ops.example.test/kit",
                                  .RelayURL = "wss://relay.example.test/ws",
                                  .Route = "route-1",
                                  .AdminSHA256 = std::string(64, 'b'),
                                  .ExpiresAt = 1900000000,
                                  .ReleaseRootSHA256 = std::string(64, 'e')};
  auto command = VerifyAndCommand(kit, request);
  // An error is a normal outcome for arbitrary bytes. Only success with an empty command aborts,
  // which the fuzzer records as a crash.
  if (command && command->empty()) abort();
  (void)packageHashFromKit(kit);
  (void)VerifyPackageForKit(kit, kit, "linux-amd64");
  return 0;
}
