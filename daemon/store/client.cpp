#include "daemon/store/client.h"

namespace store {

Option Driver(std::shared_ptr<sql::Database> db, std::shared_ptr<platform::DataProtection> sealer) {
  return [db = std::move(db), sealer = std::move(sealer)](Config& config) {
    config.db = db;
    config.sealer = sealer;
  };
}

Client NewClient(const std::vector<Option>& options) {
  Config config;
  for (const Option& option : options) option(config);
  return Client{config,
                AlgorithmClient{config},
                AlgorithmCombinationClient{config},
                AlgorithmCombinationElementClient{config},
                AlgorithmCombinationImplementationClient{config},
                BalanceClient{config},
                BenchmarkResetClient{config},
                BusClient{config},
                CoinClient{config},
                CoinAlgorithmClient{config},
                CoinAlgorithmProfitabilityClient{config},
                CoinAlgorithmReadingClient{config},
                ComputerClient{config},
                CurrencyClient{config},
                CurrencyRateClient{config},
                DeviceClient{config},
                DeviceAlgorithmCombinationConfigurationClient{config},
                DeviceAlgorithmCombinationMinerConfigurationClient{config},
                DeviceConfigurationClient{config},
                DeviceFamilyClient{config},
                DeviceReadingClient{config},
                DeviceTypeClient{config},
                MinerClient{config},
                MinerVersionClient{config},
                NetworkCardClient{config},
                PoolClient{config},
                ProcessClient{config},
                ProcessDeviceClient{config},
                ProcessDeviceReadingClient{config},
                ProcessPoolClient{config},
                ReadingClient{config},
                SessionClient{config},
                SupportClient{config},
                UserClient{config},
                VendorClient{config}};
}

}  // namespace store
