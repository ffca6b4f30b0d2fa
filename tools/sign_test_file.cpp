// Test builds only: signs a file with a fresh Ed25519 key ("<file>.sig", the way release programs
// are signed) and prints the public key in hex, for tests that need a signed program.
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || sodium_init() < 0) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return 1;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  crypto_sign_state st;
  crypto_sign_init(&st);
  crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  crypto_sign_final_create(&st, sig, nullptr, sk);
  std::ofstream out(std::string(argv[1]) + ".sig", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(sig), sizeof sig);
  if (!out) return 1;
  char hex[2 * sizeof pk + 1];
  std::printf("%s\n", sodium_bin2hex(hex, sizeof hex, pk, sizeof pk));
  return 0;
}
