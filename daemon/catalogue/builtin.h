#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace catalogue {

// The catalogue compiled into the daemon. Ids are fixed: every other part
// of the daemon refers to catalogue rows by them.

struct CoinAlgorithmValue {
  int64_t Coin;
  int64_t Algorithm;
};

struct DeviceFamilyValue {
  int64_t DeviceType;
  int64_t Vendor;
};

inline constexpr std::array<int64_t, 14> coins = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
inline constexpr std::array<int64_t, 9> algorithms = {1, 2, 3, 4, 5, 6, 7, 8, 9};
inline constexpr std::array<int64_t, 14> coinAlgorithms = {1, 2,  3,  4,  5,  6,  7,
                                                           8, 9, 10, 11, 12, 13, 14};
// Also the order in which the miner choice tries combinations for a device.
inline constexpr std::array<int64_t, 14> combinations = {1, 2,  3,  4,  5,  6,  7,
                                                         8, 9, 10, 11, 12, 13, 14};
inline constexpr std::array<int64_t, 2> deviceTypes = {1, 2};
inline constexpr std::array<int64_t, 3> vendors = {1, 2, 3};
inline constexpr std::array<int64_t, 2> buses = {1, 2};
// Seeded in exactly this order.
inline constexpr std::array<int64_t, 5> deviceFamilies = {103, 101, 201, 202, 203};

// The name (or code) of a catalogue id; empty text for an unknown id.
std::string_view coinNames(int64_t id);
std::string_view algorithmNames(int64_t id);
std::string_view deviceTypeNames(int64_t id);
std::string_view vendorNames(int64_t id);
std::string_view busNames(int64_t id);

// The pair of a built-in coin algorithm; {0, 0} for an unknown id.
CoinAlgorithmValue coinAlgorithmValues(int64_t id);
// The device type and vendor of a built-in family; {0, 0} for an unknown id.
DeviceFamilyValue deviceFamilyValues(int64_t id);
// The coin algorithms of a built-in combination, in element order.
std::vector<int64_t> combinationValues(int64_t id);

}  // namespace catalogue
