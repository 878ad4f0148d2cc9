// Opens the system's trust store once. A fresh Wine prefix fills it from
// the host's authorities on first use; run before the tests, that happens
// once and alone, not in several test programs at the same time (where a
// certificate check meanwhile finds no authority).
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>

int main() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    std::fprintf(stderr, "cannot open the trust store: error %lu\n", GetLastError());
    return 1;
  }
  int count = 0;
  for (PCCERT_CONTEXT cert = nullptr;
       (cert = CertEnumCertificatesInStore(store, cert)) != nullptr;) {
    ++count;
  }
  CertCloseStore(store, 0);
  std::printf("%d trusted authorities\n", count);
  return 0;
}
