/*
 * Answers lookups by id in the built-in catalogue from constexpr tables, without touching the
 * store. The name functions share one linear search over id and name pairs, while the coin
 * algorithm table is indexed by position. An unknown id is never an error here: it yields empty
 * text, a pair of zeros or an empty list, and the caller has to tell that from a real answer.
 */
#include "daemon/catalogue/builtin.h"

#include <utility>

namespace catalogue {
namespace {

template <size_t N>
std::string_view NameOf(const std::array<std::pair<int64_t, std::string_view>, N>& table,
                        int64_t id) {
  for (const auto& [key, name] : table) {
    if (key == id) return name;
  }
  // The views point at string literals, so a name stays valid for the whole run; an unknown id
  // gives an empty view.
  return {};
}

constexpr std::array<std::pair<int64_t, std::string_view>, 14> kCoinNames = {{
    {1, "xmr"},   {2, "rvn"},   {3, "erg"},   {4, "nexa"}, {5, "iron"},  {6, "cfx"},  {7, "zeph"},
    {8, "kls"},   {9, "pyi"},   {10, "xna"},  {11, "clore"}, {12, "xel"}, {13, "sal"}, {14, "blocx"},
}};

constexpr std::array<std::pair<int64_t, std::string_view>, 9> kAlgorithmNames = {{
    {1, "randomx"},
    {2, "kawpow"},
    {3, "autolykos2"},
    {4, "nexapow"},
    {5, "fishhash"},
    {6, "octopus"},
    {7, "karlsenhashv2"},
    {8, "pyrinhashv2"},
    {9, "xelishashv2"},
}};

constexpr std::array<std::pair<int64_t, std::string_view>, 2> kDeviceTypeNames = {{
    {1, "cpu"},
    {2, "gpu"},
}};

constexpr std::array<std::pair<int64_t, std::string_view>, 3> kVendorNames = {{
    {1, "amd"},
    {2, "nvidia"},
    {3, "intel"},
}};

constexpr std::array<std::pair<int64_t, std::string_view>, 2> kBusNames = {{
    {1, "cpu"},
    {2, "pci"},
}};

// Coin algorithm k mines coin k with this algorithm.
constexpr std::array<int64_t, 14> kCoinAlgorithmAlgorithm = {1, 2, 3, 4, 5, 6, 1,
                                                             7, 8, 2, 2, 9, 1, 3};

// Family 202, for example, is device type 2 (gpu) with vendor 2 (nvidia).
constexpr std::array<std::pair<int64_t, DeviceFamilyValue>, 5> kDeviceFamilyValues = {{
    {103, {1, 3}},
    {101, {1, 1}},
    {201, {2, 1}},
    {202, {2, 2}},
    {203, {2, 3}},
}};

}  // namespace

std::string_view coinNames(int64_t id) { return NameOf(kCoinNames, id); }
std::string_view algorithmNames(int64_t id) { return NameOf(kAlgorithmNames, id); }
std::string_view deviceTypeNames(int64_t id) { return NameOf(kDeviceTypeNames, id); }
std::string_view vendorNames(int64_t id) { return NameOf(kVendorNames, id); }
std::string_view busNames(int64_t id) { return NameOf(kBusNames, id); }

CoinAlgorithmValue coinAlgorithmValues(int64_t id) {
  // The range check has to come before the index. Ids 0 and 15 give {0, 0}, while id 10 reads
  // index 9 and gives coin 10 with algorithm 2.
  if (id < 1 || id > static_cast<int64_t>(kCoinAlgorithmAlgorithm.size())) return {0, 0};
  return {id, kCoinAlgorithmAlgorithm[id - 1]};
}

DeviceFamilyValue deviceFamilyValues(int64_t id) {
  for (const auto& [family, value] : kDeviceFamilyValues) {
    if (family == id) return value;
  }
  return {0, 0};
}

std::vector<int64_t> combinationValues(int64_t id) {
  for (int64_t c : combinations) {
    if (c == id) return {id};  // every built-in combination is coin algorithm k alone
  }
  return {};
}

}  // namespace catalogue
