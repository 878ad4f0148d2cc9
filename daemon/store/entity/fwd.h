/*
 * Forward-declares the record types and two builder templates, so that records can point at each
 * other without their headers including one another. A shared_ptr, or a vector of them, may name
 * an incomplete type; code that reads the pointed-to record needs its full definition.
 */
#pragma once

namespace store {

struct Algorithm;
struct AlgorithmCombination;
struct AlgorithmCombinationElement;
struct AlgorithmCombinationImplementation;
struct Balance;
struct BenchmarkReset;
struct Bus;
struct Coin;
struct CoinAlgorithm;
struct CoinAlgorithmProfitability;
struct CoinAlgorithmReading;
struct Computer;
struct Currency;
struct CurrencyRate;
struct Device;
struct DeviceAlgorithmCombinationConfiguration;
struct DeviceAlgorithmCombinationMinerConfiguration;
struct DeviceConfiguration;
struct DeviceFamily;
struct DeviceReading;
struct DeviceType;
struct Miner;
struct MinerVersion;
struct NetworkCard;
struct Pool;
struct Process;
struct ProcessDevice;
struct ProcessDeviceReading;
struct ProcessPool;
struct Reading;
struct Session;
struct Support;
struct User;
struct Vendor;

// A declaration is enough for a method that returns a builder; the full template is needed where
// such a method is defined or called.
template <class R>
class QueryBuilder;
template <class R>
class UpdateOneBuilder;

}  // namespace store
