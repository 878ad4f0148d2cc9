#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "daemon/store/core/query.h"

namespace store {

// Starts the work on one entity: queries now; creates and updates where the
// entity has them.
template <class R>
class EntityClient {
 public:
  explicit EntityClient(Config config) : config_(std::move(config)) {}

  // A new builder with no predicates, no ordering and no limit.
  QueryBuilder<R> Query() const { return QueryBuilder<R>(config_); }

 private:
  Config config_;
};

// Rows of process_pool are written only as the links of a new process; no
// operation reads or writes them on their own.
struct ProcessPoolClient {
  Config config;
};

using AlgorithmClient = EntityClient<Algorithm>;
using AlgorithmCombinationClient = EntityClient<AlgorithmCombination>;
using AlgorithmCombinationElementClient = EntityClient<AlgorithmCombinationElement>;
using AlgorithmCombinationImplementationClient = EntityClient<AlgorithmCombinationImplementation>;
using BalanceClient = EntityClient<Balance>;
using BenchmarkResetClient = EntityClient<BenchmarkReset>;
using BusClient = EntityClient<Bus>;
using CoinClient = EntityClient<Coin>;
using CoinAlgorithmClient = EntityClient<CoinAlgorithm>;
using CoinAlgorithmProfitabilityClient = EntityClient<CoinAlgorithmProfitability>;
using CoinAlgorithmReadingClient = EntityClient<CoinAlgorithmReading>;
using ComputerClient = EntityClient<Computer>;
using CurrencyClient = EntityClient<Currency>;
using CurrencyRateClient = EntityClient<CurrencyRate>;
using DeviceClient = EntityClient<Device>;
using DeviceAlgorithmCombinationConfigurationClient =
    EntityClient<DeviceAlgorithmCombinationConfiguration>;
using DeviceAlgorithmCombinationMinerConfigurationClient =
    EntityClient<DeviceAlgorithmCombinationMinerConfiguration>;
using DeviceConfigurationClient = EntityClient<DeviceConfiguration>;
using DeviceFamilyClient = EntityClient<DeviceFamily>;
using DeviceReadingClient = EntityClient<DeviceReading>;
using DeviceTypeClient = EntityClient<DeviceType>;
using MinerClient = EntityClient<Miner>;
using MinerVersionClient = EntityClient<MinerVersion>;
using NetworkCardClient = EntityClient<NetworkCard>;
using PoolClient = EntityClient<Pool>;
using ProcessClient = EntityClient<Process>;
using ProcessDeviceClient = EntityClient<ProcessDevice>;
using ProcessDeviceReadingClient = EntityClient<ProcessDeviceReading>;
using ReadingClient = EntityClient<Reading>;
using SessionClient = EntityClient<Session>;
using SupportClient = EntityClient<Support>;
using UserClient = EntityClient<User>;
using VendorClient = EntityClient<Vendor>;

using AlgorithmQuery = QueryBuilder<Algorithm>;
using AlgorithmCombinationQuery = QueryBuilder<AlgorithmCombination>;
using AlgorithmCombinationElementQuery = QueryBuilder<AlgorithmCombinationElement>;
using AlgorithmCombinationImplementationQuery = QueryBuilder<AlgorithmCombinationImplementation>;
using BalanceQuery = QueryBuilder<Balance>;
using BenchmarkResetQuery = QueryBuilder<BenchmarkReset>;
using BusQuery = QueryBuilder<Bus>;
using CoinQuery = QueryBuilder<Coin>;
using CoinAlgorithmQuery = QueryBuilder<CoinAlgorithm>;
using CoinAlgorithmProfitabilityQuery = QueryBuilder<CoinAlgorithmProfitability>;
using CoinAlgorithmReadingQuery = QueryBuilder<CoinAlgorithmReading>;
using ComputerQuery = QueryBuilder<Computer>;
using CurrencyQuery = QueryBuilder<Currency>;
using CurrencyRateQuery = QueryBuilder<CurrencyRate>;
using DeviceQuery = QueryBuilder<Device>;
using DeviceAlgorithmCombinationConfigurationQuery =
    QueryBuilder<DeviceAlgorithmCombinationConfiguration>;
using DeviceAlgorithmCombinationMinerConfigurationQuery =
    QueryBuilder<DeviceAlgorithmCombinationMinerConfiguration>;
using DeviceConfigurationQuery = QueryBuilder<DeviceConfiguration>;
using DeviceFamilyQuery = QueryBuilder<DeviceFamily>;
using DeviceReadingQuery = QueryBuilder<DeviceReading>;
using DeviceTypeQuery = QueryBuilder<DeviceType>;
using MinerQuery = QueryBuilder<Miner>;
using MinerVersionQuery = QueryBuilder<MinerVersion>;
using NetworkCardQuery = QueryBuilder<NetworkCard>;
using PoolQuery = QueryBuilder<Pool>;
using ProcessQuery = QueryBuilder<Process>;
using ProcessDeviceQuery = QueryBuilder<ProcessDevice>;
using ProcessDeviceReadingQuery = QueryBuilder<ProcessDeviceReading>;
using ReadingQuery = QueryBuilder<Reading>;
using SessionQuery = QueryBuilder<Session>;
using SupportQuery = QueryBuilder<Support>;
using UserQuery = QueryBuilder<User>;
using VendorQuery = QueryBuilder<Vendor>;

// The one entry point into the data layer: one sub-client per entity, all
// over the same configuration.
struct Client {
  Config config;
  AlgorithmClient Algorithm;
  AlgorithmCombinationClient AlgorithmCombination;
  AlgorithmCombinationElementClient AlgorithmCombinationElement;
  AlgorithmCombinationImplementationClient AlgorithmCombinationImplementation;
  BalanceClient Balance;
  BenchmarkResetClient BenchmarkReset;
  BusClient Bus;
  CoinClient Coin;
  CoinAlgorithmClient CoinAlgorithm;
  CoinAlgorithmProfitabilityClient CoinAlgorithmProfitability;
  CoinAlgorithmReadingClient CoinAlgorithmReading;
  ComputerClient Computer;
  CurrencyClient Currency;
  CurrencyRateClient CurrencyRate;
  DeviceClient Device;
  DeviceAlgorithmCombinationConfigurationClient DeviceAlgorithmCombinationConfiguration;
  DeviceAlgorithmCombinationMinerConfigurationClient DeviceAlgorithmCombinationMinerConfiguration;
  DeviceConfigurationClient DeviceConfiguration;
  DeviceFamilyClient DeviceFamily;
  DeviceReadingClient DeviceReading;
  DeviceTypeClient DeviceType;
  MinerClient Miner;
  MinerVersionClient MinerVersion;
  NetworkCardClient NetworkCard;
  PoolClient Pool;
  ProcessClient Process;
  ProcessDeviceClient ProcessDevice;
  ProcessDeviceReadingClient ProcessDeviceReading;
  ProcessPoolClient ProcessPool;
  ReadingClient Reading;
  SessionClient Session;
  SupportClient Support;
  UserClient User;
  VendorClient Vendor;
};

// Adjusts the configuration a client is made with.
using Option = std::function<void(Config&)>;

// Sets the database the client works on, and the sealer of its secrets.
Option Driver(std::shared_ptr<sql::Database> db, std::shared_ptr<platform::DataProtection> sealer);

// Makes the client; touches no table.
Client NewClient(const std::vector<Option>& options);

}  // namespace store
