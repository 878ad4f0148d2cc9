/*
 * Defines the typed entry points to the stored entities. A Client holds one sub-client per entity,
 * nearly all of them the same EntityClient template, whose requires clauses decide which
 * operations exist for which record type. A sub-client only hands out builders: queries, creates
 * and updates get its configuration, while traversals get just the record they start from. The
 * alias lists give each instantiation a name, and NewClient fills a Client from the options.
 * Calling an operation that an entity lacks fails at compile time.
 */
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "daemon/store/core/create.h"
#include "daemon/store/core/query.h"
#include "daemon/store/core/update.h"

namespace store {

// The record types whose stored rows are changed one at a time through the
// record's own Update().
template <class R>
inline constexpr bool kUpdatedByRecord =
    std::same_as<R, Balance> || std::same_as<R, CoinAlgorithmProfitability> ||
    std::same_as<R, Device> || std::same_as<R, DeviceAlgorithmCombinationConfiguration> ||
    std::same_as<R, DeviceAlgorithmCombinationMinerConfiguration> ||
    std::same_as<R, DeviceConfiguration> || std::same_as<R, Miner> ||
    std::same_as<R, MinerVersion> || std::same_as<R, Pool> || std::same_as<R, Process>;

// Starts the work on one entity: queries, creates, and the updates the
// entity has. Nothing here touches the database.
template <class R>
class EntityClient {
 public:
  // Takes the Config by value and keeps it, so each sub-client has a Config object of its own.
  // Being explicit, it stops a bare Config from turning into a client unnoticed, and as there is
  // no default constructor, a member left out of NewClient's list does not compile.
  explicit EntityClient(Config config) : config_(std::move(config)) {}

  // A new builder with no predicates, no ordering and no limit.
  QueryBuilder<R> Query() const { return QueryBuilder<R>(config_); }

  // A new builder of one row, with nothing set.
  CreateBuilder<R> Create() const requires(!std::same_as<R, ProcessPool>) {
    // The clause above leaves ProcessPool without a Create even if someone instantiates
    // EntityClient for it instead of using ProcessPoolClient.
    return CreateBuilder<R>(config_);
  }

  // A builder that changes the stored row of `record` (only its id is used).
  UpdateOneBuilder<R> UpdateOne(const R& record) const requires kUpdatedByRecord<R> {
    return UpdateOneBuilder<R>(config_, record.ID);
  }

  // A builder that changes the computer row `id`.
  UpdateOneBuilder<R> UpdateOneID(int64_t id) const requires std::same_as<R, Computer> {
    return UpdateOneBuilder<R>(config_, id);
  }

  // A builder that changes every session row its conditions match.
  SessionUpdate Update() const requires std::same_as<R, Session> { return SessionUpdate(config_); }

  // ---- Traversals from one stored record ----
  // Each reads the record's id when the query runs.
  QueryBuilder<AlgorithmCombinationElement> QueryAlgorithmCombinationElements(
      std::shared_ptr<const R> combination) const requires std::same_as<R, AlgorithmCombination> {
    return Traverse<AlgorithmCombinationElement, R>(std::move(combination),
                                                    "algorithm_combination_elements");
  }
  // Differs from the traversal above only in its target type and edge name. The two must be
  // changed together, as the type says what rows come back and the name which relation is
  // followed.
  QueryBuilder<CoinAlgorithm> QueryCoinAlgorithms(
      std::shared_ptr<const R> combination) const requires std::same_as<R, AlgorithmCombination> {
    return Traverse<CoinAlgorithm, R>(std::move(combination), "coin_algorithms");
  }
  // As in every traversal here, config_ is not handed to Traverse: the record and the edge name
  // are all it gets, so it makes no difference which client of this type the call is made on.
  QueryBuilder<MinerVersion> QueryMinerVersions(
      std::shared_ptr<const R> miner) const requires std::same_as<R, Miner> {
    return Traverse<MinerVersion, R>(std::move(miner), "miner_versions");
  }
  // The record comes as a shared pointer by value: a caller who passes a copy keeps its own share,
  // one who moves it in gives that up. The pointer is to const, so the record cannot be changed
  // through it.
  QueryBuilder<Device> QueryDevices(
      std::shared_ptr<const R> process) const requires std::same_as<R, Process> {
    return Traverse<Device, R>(std::move(process), "devices");
  }
  // A Reading is the start of two traversals, this one to its device readings and the next to its
  // process device readings; neither includes the other's rows.
  QueryBuilder<DeviceReading> QueryDeviceReadings(
      std::shared_ptr<const R> reading) const requires std::same_as<R, Reading> {
    return Traverse<DeviceReading, R>(std::move(reading), "device_readings");
  }
  // The target type is named first and the starting type second in Traverse, the reverse of the
  // order in which the call reads.
  QueryBuilder<ProcessDeviceReading> QueryProcessDeviceReadings(
      std::shared_ptr<const R> reading) const requires std::same_as<R, Reading> {
    return Traverse<ProcessDeviceReading, R>(std::move(reading), "process_device_readings");
  }

 private:
  // Set by the constructor and only read by the methods, which are all const, so one client can
  // start as many builders as needed.
  Config config_;
};

// Rows of process_pool are written only as the links of a new process; no
// operation reads or writes them on their own.
struct ProcessPoolClient {
  // Public and without a constructor, so NewClient can fill this struct with the same brace form
  // as the entity clients. It offers no Query or Create, which keeps link rows from being handled
  // through the client.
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

using AlgorithmCreate = CreateBuilder<Algorithm>;
using AlgorithmCombinationCreate = CreateBuilder<AlgorithmCombination>;
using AlgorithmCombinationElementCreate = CreateBuilder<AlgorithmCombinationElement>;
using AlgorithmCombinationImplementationCreate = CreateBuilder<AlgorithmCombinationImplementation>;
using BalanceCreate = CreateBuilder<Balance>;
using BenchmarkResetCreate = CreateBuilder<BenchmarkReset>;
using BusCreate = CreateBuilder<Bus>;
using CoinCreate = CreateBuilder<Coin>;
using CoinAlgorithmCreate = CreateBuilder<CoinAlgorithm>;
using CoinAlgorithmProfitabilityCreate = CreateBuilder<CoinAlgorithmProfitability>;
using CoinAlgorithmReadingCreate = CreateBuilder<CoinAlgorithmReading>;
using ComputerCreate = CreateBuilder<Computer>;
using CurrencyCreate = CreateBuilder<Currency>;
using CurrencyRateCreate = CreateBuilder<CurrencyRate>;
using DeviceCreate = CreateBuilder<Device>;
using DeviceAlgorithmCombinationConfigurationCreate =
    CreateBuilder<DeviceAlgorithmCombinationConfiguration>;
using DeviceAlgorithmCombinationMinerConfigurationCreate =
    CreateBuilder<DeviceAlgorithmCombinationMinerConfiguration>;
using DeviceConfigurationCreate = CreateBuilder<DeviceConfiguration>;
using DeviceFamilyCreate = CreateBuilder<DeviceFamily>;
using DeviceReadingCreate = CreateBuilder<DeviceReading>;
using DeviceTypeCreate = CreateBuilder<DeviceType>;
using MinerCreate = CreateBuilder<Miner>;
using MinerVersionCreate = CreateBuilder<MinerVersion>;
using NetworkCardCreate = CreateBuilder<NetworkCard>;
using PoolCreate = CreateBuilder<Pool>;
using ProcessCreate = CreateBuilder<Process>;
using ProcessDeviceCreate = CreateBuilder<ProcessDevice>;
using ProcessDeviceReadingCreate = CreateBuilder<ProcessDeviceReading>;
using ReadingCreate = CreateBuilder<Reading>;
using SessionCreate = CreateBuilder<Session>;
using SupportCreate = CreateBuilder<Support>;
using UserCreate = CreateBuilder<User>;
using VendorCreate = CreateBuilder<Vendor>;

using BalanceUpdateOne = UpdateOneBuilder<Balance>;
using CoinAlgorithmProfitabilityUpdateOne = UpdateOneBuilder<CoinAlgorithmProfitability>;
using ComputerUpdateOne = UpdateOneBuilder<Computer>;
using DeviceUpdateOne = UpdateOneBuilder<Device>;
using DeviceAlgorithmCombinationConfigurationUpdateOne =
    UpdateOneBuilder<DeviceAlgorithmCombinationConfiguration>;
using DeviceAlgorithmCombinationMinerConfigurationUpdateOne =
    UpdateOneBuilder<DeviceAlgorithmCombinationMinerConfiguration>;
using DeviceConfigurationUpdateOne = UpdateOneBuilder<DeviceConfiguration>;
using MinerUpdateOne = UpdateOneBuilder<Miner>;
using MinerVersionUpdateOne = UpdateOneBuilder<MinerVersion>;
using PoolUpdateOne = UpdateOneBuilder<Pool>;
using ProcessUpdateOne = UpdateOneBuilder<Process>;

using AlgorithmMutation = Mutation<Algorithm>;
using AlgorithmCombinationMutation = Mutation<AlgorithmCombination>;
using AlgorithmCombinationElementMutation = Mutation<AlgorithmCombinationElement>;
using AlgorithmCombinationImplementationMutation = Mutation<AlgorithmCombinationImplementation>;
using BalanceMutation = Mutation<Balance>;
using BenchmarkResetMutation = Mutation<BenchmarkReset>;
using BusMutation = Mutation<Bus>;
using CoinMutation = Mutation<Coin>;
using CoinAlgorithmMutation = Mutation<CoinAlgorithm>;
using CoinAlgorithmProfitabilityMutation = Mutation<CoinAlgorithmProfitability>;
using CoinAlgorithmReadingMutation = Mutation<CoinAlgorithmReading>;
using ComputerMutation = Mutation<Computer>;
using CurrencyMutation = Mutation<Currency>;
using CurrencyRateMutation = Mutation<CurrencyRate>;
using DeviceMutation = Mutation<Device>;
using DeviceAlgorithmCombinationConfigurationMutation =
    Mutation<DeviceAlgorithmCombinationConfiguration>;
using DeviceAlgorithmCombinationMinerConfigurationMutation =
    Mutation<DeviceAlgorithmCombinationMinerConfiguration>;
using DeviceConfigurationMutation = Mutation<DeviceConfiguration>;
using DeviceFamilyMutation = Mutation<DeviceFamily>;
using DeviceReadingMutation = Mutation<DeviceReading>;
using DeviceTypeMutation = Mutation<DeviceType>;
using MinerMutation = Mutation<Miner>;
using MinerVersionMutation = Mutation<MinerVersion>;
using NetworkCardMutation = Mutation<NetworkCard>;
using PoolMutation = Mutation<Pool>;
using ProcessMutation = Mutation<Process>;
using ProcessDeviceMutation = Mutation<ProcessDevice>;
using ProcessDeviceReadingMutation = Mutation<ProcessDeviceReading>;
using ReadingMutation = Mutation<Reading>;
using SessionMutation = Mutation<Session>;
using SupportMutation = Mutation<Support>;
using UserMutation = Mutation<User>;
using VendorMutation = Mutation<Vendor>;

// The one entry point into the data layer: one sub-client per entity, all
// over the same configuration.
struct Client {
  // The Config left after all options have run. The sub-clients were built from it with their own
  // Config objects, so assigning to this member later does not redirect them; a client for another
  // database has to be made with NewClient.
  Config config;
  // Inside this struct the member names hide the record types of the same name, so Algorithm means
  // this member here. The members are therefore declared through the aliases above; spelling out
  // EntityClient<Algorithm> in this place would clash with the member's name. The member order is
  // also the order of NewClient's list.
  AlgorithmClient Algorithm;
  // Starts two traversals, to the elements of a combination and to its coin algorithms, besides
  // plain queries and creates.
  AlgorithmCombinationClient AlgorithmCombination;
  AlgorithmCombinationElementClient AlgorithmCombinationElement;
  AlgorithmCombinationImplementationClient AlgorithmCombinationImplementation;
  // Balance is in kUpdatedByRecord, so a row can be changed through UpdateOne here or through the
  // record's own Update(), which ends in the same UpdateOne call.
  BalanceClient Balance;
  // This entity has queries and creates only: it is not in kUpdatedByRecord and no other update
  // clause names it.
  BenchmarkResetClient BenchmarkReset;
  BusClient Bus;
  CoinClient Coin;
  // Offers no traversal of its own; the coin algorithms of a combination are reached through the
  // AlgorithmCombination member.
  CoinAlgorithmClient CoinAlgorithm;
  CoinAlgorithmProfitabilityClient CoinAlgorithmProfitability;
  CoinAlgorithmReadingClient CoinAlgorithmReading;
  // The one entity with UpdateOneID: a computer row is changed by its bare id, without a record
  // being read first. It is not in kUpdatedByRecord, so UpdateOne does not exist for it.
  ComputerClient Computer;
  CurrencyClient Currency;
  CurrencyRateClient CurrencyRate;
  // Devices can also be reached from a process, through QueryDevices on the Process member.
  DeviceClient Device;
  DeviceAlgorithmCombinationConfigurationClient DeviceAlgorithmCombinationConfiguration;
  DeviceAlgorithmCombinationMinerConfigurationClient DeviceAlgorithmCombinationMinerConfiguration;
  DeviceConfigurationClient DeviceConfiguration;
  DeviceFamilyClient DeviceFamily;
  DeviceReadingClient DeviceReading;
  DeviceTypeClient DeviceType;
  // Has both a single-row update and a traversal, QueryMinerVersions, to the versions of one
  // miner.
  MinerClient Miner;
  MinerVersionClient MinerVersion;
  NetworkCardClient NetworkCard;
  PoolClient Pool;
  // Besides UpdateOne this member has QueryDevices, which starts from one stored process.
  ProcessClient Process;
  ProcessDeviceClient ProcessDevice;
  ProcessDeviceReadingClient ProcessDeviceReading;
  // The only member that is not an EntityClient. Code that works on all sub-clients alike, for
  // example by calling Query() on each, has to leave it out.
  ProcessPoolClient ProcessPool;
  // Start of the two traversals that take a Reading; the rows they return belong to the
  // DeviceReading and ProcessDeviceReading entities.
  ReadingClient Reading;
  // The one entity whose Update() covers several rows. It takes no record or id, so the conditions
  // set on the returned SessionUpdate alone decide which sessions change.
  SessionClient Session;
  SupportClient Support;
  UserClient User;
  // Stands last here and in NewClient's list; a member added after it needs its value added after
  // VendorClient there.
  VendorClient Vendor;
};

// Adjusts the configuration a client is made with.
using Option = std::function<void(Config&)>;

// Sets the database the client works on, and the sealer of its secrets.
Option Driver(std::shared_ptr<sql::Database> db, std::shared_ptr<platform::DataProtection> sealer);

// Makes the client; touches no table.
Client NewClient(const std::vector<Option>& options);

}  // namespace store
