// Build step of test builds: writes the public halves of the test
// code-signing keys, so that only they are built into the product while
// their seeds stay with the test code.
//
// usage: quarrix_codeseal_pubkeys SEEDS_FILE OUTPUT_FILE
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/base/encoding.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace cu = quarrix::tls::cryptoutil;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SEEDS_FILE OUTPUT_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::string ed_hex, ml_hex;
  if (!(in >> ed_hex >> ml_hex)) {
    std::fprintf(stderr, "%s: two hexadecimal seeds expected\n", argv[1]);
    return 1;
  }
  auto ed_seed = quarrix::base::HexDecode(ed_hex);
  auto ml_seed = quarrix::base::HexDecode(ml_hex);
  if (!ed_seed || !ml_seed) return 1;
  auto ed = cu::Ed25519FromSeed(*ed_seed);
  auto ml = cu::MLDSA65FromSeed(*ml_seed);
  if (!ed || !ml) return 1;
  auto ed_pub = cu::RawPublicKey(ed->get());
  auto ml_pub = cu::RawPublicKey(ml->get());
  if (!ed_pub || !ml_pub) return 1;
  std::ofstream out(argv[2], std::ios::trunc);
  out << "#define QUARRIX_CODESEAL_ED25519_PUBLIC \"" << quarrix::base::Base64Encode(*ed_pub)
      << "\"\n#define QUARRIX_CODESEAL_MLDSA65_PUBLIC \"" << quarrix::base::Base64Encode(*ml_pub)
      << "\"\n";
  return out.good() ? 0 : 1;
}
