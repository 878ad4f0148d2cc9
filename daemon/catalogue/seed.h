#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "daemon/store/client.h"

namespace catalogue {

using tolvane::Result;
using tolvane::Status;

// Get-or-create of one built-in row by its fixed id: a stored row is
// returned as it is (neither its name nor its elements are compared); a
// missing one is inserted with the built-in values. Errors come back
// unchanged.
Result<std::shared_ptr<store::Coin>> CoinUpdateOrCreate(const store::Client& client, int64_t id);
Result<std::shared_ptr<store::Algorithm>> AlgorithmUpdateOrCreate(const store::Client& client,
                                                                  int64_t id);
Result<std::shared_ptr<store::DeviceType>> DeviceTypeUpdateOrCreate(const store::Client& client,
                                                                    int64_t id);
Result<std::shared_ptr<store::Vendor>> VendorUpdateOrCreate(const store::Client& client,
                                                            int64_t id);
Result<std::shared_ptr<store::Bus>> BusUpdateOrCreate(const store::Client& client, int64_t id);
Result<std::shared_ptr<store::DeviceFamily>> DeviceFamilyUpdateOrCreate(const store::Client& client,
                                                                        int64_t id);
// Looked up by its (coin, algorithm) pair, whatever its id.
Result<std::shared_ptr<store::CoinAlgorithm>> CoinAlgorithmUpdateOrCreate(
    const store::Client& client, int64_t id, const store::Coin& coin,
    const store::Algorithm& algorithm);
// A new combination gets one element per coin algorithm, numbered from 0.
Result<std::shared_ptr<store::AlgorithmCombination>> AlgorithmCombinationUpdateOrCreate(
    const store::Client& client, int64_t id, const std::vector<int64_t>& coinAlgorithmIDs);

// Seeding of one catalogue kind, in its id list's order; the first error
// stops it.
Status UpdateCoins(const store::Client& client);
Status UpdateAlgorithms(const store::Client& client);
Status UpdateCoinAlgorithms(const store::Client& client);
Status UpdateAlgorithmCombinations(const store::Client& client);
Status UpdateDeviceTypes(const store::Client& client);
Status UpdateVendors(const store::Client& client);
Status UpdateBuses(const store::Client& client);
Status UpdateDeviceFamilies(const store::Client& client);

// Attaches to a combination read from the store its elements (ascending
// order), each with its coin algorithm and that one's coin and algorithm,
// and the same coin algorithms in the same order.
Status LoadAlgorithmCombinationElements(store::AlgorithmCombination& combination);
// The same for several combinations read from the store, in one read for
// all (a combination given twice gets them on both).
Status LoadAlgorithmCombinationsElements(
    const store::Client& client,
    const std::vector<std::shared_ptr<store::AlgorithmCombination>>& combinations);

// The combination with its elements (ascending order) and, in the same
// order, their coin algorithms with coin and algorithm.
Result<std::shared_ptr<store::AlgorithmCombination>> AlgorithmCombinationByID(
    const store::Client& client, int64_t id);
// The same for several combinations, in the order of `ids`, read in a
// fixed number of statements; the first id not stored fails it as
// AlgorithmCombinationByID would.
Result<std::vector<std::shared_ptr<store::AlgorithmCombination>>> AlgorithmCombinationsByID(
    const store::Client& client, const std::vector<int64_t>& ids);
// The coin algorithm with its coin and algorithm.
Result<std::shared_ptr<store::CoinAlgorithm>> CoinAlgorithmByID(const store::Client& client,
                                                                int64_t id);

}  // namespace catalogue
