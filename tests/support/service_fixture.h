#pragma once

// A store seeded with the built-in catalogue, the fake mining service behind
// the API client, a clock the test moves, and the log lines written
// meanwhile. Tests that use it link tolvane_daemon and tolvane_fake_service.

#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/log.h"
#include "daemon/account/currency.h"
#include "daemon/account/session.h"
#include "daemon/catalogue/seed.h"
#include "daemon/service/api.h"
#include "platform/system_info.h"
#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/service/fake_service.h"
#include "tests/support/store_fixture.h"

namespace testing_support {

// The machine as a test describes it.
class FakeSystem : public platform::SystemInfo {
 public:
  platform::SystemTexts texts;
  std::vector<platform::NetworkAdapter> adapters;
  std::string host = "rig-01";
  std::string culture = "en-US";
  // When set, every question fails with this text.
  std::string failure;

  tolvane::Result<platform::SystemTexts> Texts() const override { return Or(texts); }
  tolvane::Result<std::vector<platform::NetworkAdapter>> PhysicalNetworkAdapters() const override {
    return Or(adapters);
  }
  tolvane::Result<std::string> HostName() const override { return Or(host); }
  tolvane::Result<std::string> Culture() const override { return Or(culture); }

 private:
  template <class T>
  tolvane::Result<T> Or(const T& value) const {
    if (!failure.empty()) return tolvane::Fail(failure);
    return value;
  }
};

inline constexpr char kLoginConstant[] = "0123456789abcdef";

// Points the API client at `origin`.
inline void UseService(const std::string& origin,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  net::SetExtraCaFile(fakes::TestAuthority::Shared().ca_file);
  service::ApiOptions options;
  options.base_url = origin;
  options.login_constant = kLoginConstant;
  options.connect_timeout = std::chrono::seconds(5);
  options.timeout = timeout;
  service::Configure(options);
}

class ServiceStoreTest : public StoreTest {
 protected:
  ServiceStoreTest() {
    UseService(service_.Origin());
    tolvane::log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_lines_.emplace_back(line);
    });
    for (auto seed : {catalogue::UpdateCoins, catalogue::UpdateAlgorithms,
                      catalogue::UpdateCoinAlgorithms, account::UpdateCurrencies}) {
      EXPECT_TRUE(seed(client_));
    }
  }
  ~ServiceStoreTest() override { tolvane::log::SetSinkForTesting(nullptr); }

  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_mutex_);
    return log_lines_;
  }
  void ClearLogLines() {
    std::lock_guard lock(log_mutex_);
    log_lines_.clear();
  }
  std::vector<std::string> Rows(const std::string& query) { return FileRows(db_.Path(), query); }

  // Logs `username` in with the fake's token, as the login route does.
  std::shared_ptr<store::Session> LogIn(const std::string& username = "miner@example.com") {
    auto created = account::CreateUserSession(client_, clock_, username, service_.State().token);
    EXPECT_TRUE(created) << created.error().Message();
    EXPECT_TRUE(account::LoadUserSession(client_, session_));
    return created ? *created : nullptr;
  }

  int64_t now_ = 1'700'000'000'000;
  tolvane::Clock clock_ = [this] { return now_; };
  fakes::FakeService service_;
  account::SessionSlot session_;

 private:
  std::mutex log_mutex_;
  std::vector<std::string> log_lines_;
};

}  // namespace testing_support
