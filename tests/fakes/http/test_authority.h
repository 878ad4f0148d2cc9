#pragma once

#include <string>

namespace fakes {

// A certificate authority made at run time, with one server certificate
// for "localhost" and 127.0.0.1 that it signed. Nothing of it is kept in
// the repository; its files live in a temporary folder for the life of the
// process.
class TestAuthority {
 public:
  // Made once per process, on first use.
  static const TestAuthority& Shared();
  // A second, unrelated authority with its own server certificate: a
  // server using it must be refused by clients that trust Shared().
  static const TestAuthority& Stranger();

  // PEM files: the authority's certificate (what clients trust), and the
  // server's certificate chain and key (what fake servers present).
  std::string ca_file;
  std::string server_cert_file;
  std::string server_key_file;

 private:
  TestAuthority() = default;
  static TestAuthority Make(const std::string& name);
};

}  // namespace fakes
