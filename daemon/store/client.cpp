/*
 * Assembles the data layer's client and gives stored records their own way to start an update.
 * Driver wraps the database and the sealer in an option, NewClient runs the options over one
 * Config and hands that Config to every sub-client. The Update methods go the other way: they
 * start from a record, build a short-lived EntityClient from the record's config and let it make
 * the builder.
 */
#include "daemon/store/client.h"

namespace store {

// The option shares ownership of both objects, so they live at least as long as it does. Its
// captures are copied, not moved, into the Config, so one option can make several clients.
Option Driver(std::shared_ptr<sql::Database> db, std::shared_ptr<platform::DataProtection> sealer) {
  return [db = std::move(db), sealer = std::move(sealer)](Config& config) {
    config.db = db;
    config.sealer = sealer;
  };
}

Client NewClient(const std::vector<Option>& options) {
  Config config;
  // Options run in list order on the same Config, so a later one overrides what an earlier one
  // set. An empty list leaves the Config as default-constructed.
  for (const Option& option : options) option(config);
  // The values are matched to Client's members by position, so a new entity goes at the same place
  // in both lists. Two swapped entity clients do not compile, since their types differ.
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

// A record read or saved by a client carries its configuration, and with it
// the database its update goes to.
UpdateOneBuilder<Balance> Balance::Update() const {
  // Only the config and the ID go to the builder; a field changed in the record itself is not
  // passed on by this call. The same holds for the other Update methods below.
  return EntityClient<Balance>(config).UpdateOne(*this);
}
UpdateOneBuilder<CoinAlgorithmProfitability> CoinAlgorithmProfitability::Update() const {
  return EntityClient<CoinAlgorithmProfitability>(config).UpdateOne(*this);
}
UpdateOneBuilder<Device> Device::Update() const {
  return EntityClient<Device>(config).UpdateOne(*this);
}
UpdateOneBuilder<DeviceAlgorithmCombinationConfiguration>
DeviceAlgorithmCombinationConfiguration::Update() const {
  return EntityClient<DeviceAlgorithmCombinationConfiguration>(config).UpdateOne(*this);
}
UpdateOneBuilder<DeviceAlgorithmCombinationMinerConfiguration>
DeviceAlgorithmCombinationMinerConfiguration::Update() const {
  return EntityClient<DeviceAlgorithmCombinationMinerConfiguration>(config).UpdateOne(*this);
}
UpdateOneBuilder<DeviceConfiguration> DeviceConfiguration::Update() const {
  return EntityClient<DeviceConfiguration>(config).UpdateOne(*this);
}
UpdateOneBuilder<Miner> Miner::Update() const {
  return EntityClient<Miner>(config).UpdateOne(*this);
}
UpdateOneBuilder<MinerVersion> MinerVersion::Update() const {
  return EntityClient<MinerVersion>(config).UpdateOne(*this);
}
UpdateOneBuilder<Pool> Pool::Update() const { return EntityClient<Pool>(config).UpdateOne(*this); }
// UpdateOne accepts only types listed in kUpdatedByRecord, so a record type that gains an Update
// method here must be added there as well.
UpdateOneBuilder<Process> Process::Update() const {
  return EntityClient<Process>(config).UpdateOne(*this);
}

}  // namespace store
