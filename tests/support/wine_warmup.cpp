// Readies a fresh Wine server for the tests, once and alone, not in several
// test programs at the same time:
// - opens the system's trust store, which a fresh prefix fills from the
//   host's authorities on first use (a certificate check meanwhile finds no
//   authority);
// - makes a window, which starts the server's desktop (Wine's explorer on
//   the null display driver). Test programs that make their first window
//   together while that desktop starts can stall for half a minute.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>

namespace {

int TrustedAuthorities() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return -1;
  int count = 0;
  for (PCCERT_CONTEXT cert = nullptr;
       (cert = CertEnumCertificatesInStore(store, cert)) != nullptr;) {
    ++count;
  }
  CertCloseStore(store, 0);
  return count;
}

bool MakesAWindow() {
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = DefWindowProcW;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"TolvaneWineWarmup";
  if (RegisterClassExW(&type) == 0) return false;
  HWND window = CreateWindowExW(0, type.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, type.hInstance, nullptr);
  if (window == nullptr) return false;
  DestroyWindow(window);
  return true;
}

}  // namespace

int main() {
  const int authorities = TrustedAuthorities();
  if (authorities < 0) {
    std::fprintf(stderr, "cannot open the trust store: error %lu\n", GetLastError());
    return 1;
  }
  if (!MakesAWindow()) {
    std::fprintf(stderr,
                 "cannot make a window: error %lu (is the prefix's display driver \"null\"?)\n",
                 GetLastError());
    return 1;
  }
  std::printf("%d trusted authorities; the desktop is up\n", authorities);
  return 0;
}
