#pragma once

// Every record type, in the order the client lists its sub-clients.

#include <span>
#include <tuple>

#include "daemon/store/entity/algorithm.h"
#include "daemon/store/entity/algorithmcombination.h"
#include "daemon/store/entity/algorithmcombinationelement.h"
#include "daemon/store/entity/algorithmcombinationimplementation.h"
#include "daemon/store/entity/balance.h"
#include "daemon/store/entity/benchmarkreset.h"
#include "daemon/store/entity/bus.h"
#include "daemon/store/entity/coin.h"
#include "daemon/store/entity/coinalgorithm.h"
#include "daemon/store/entity/coinalgorithmprofitability.h"
#include "daemon/store/entity/coinalgorithmreading.h"
#include "daemon/store/entity/computer.h"
#include "daemon/store/entity/currency.h"
#include "daemon/store/entity/currencyrate.h"
#include "daemon/store/entity/device.h"
#include "daemon/store/entity/devicealgorithmcombinationconfiguration.h"
#include "daemon/store/entity/devicealgorithmcombinationminerconfiguration.h"
#include "daemon/store/entity/deviceconfiguration.h"
#include "daemon/store/entity/devicefamily.h"
#include "daemon/store/entity/devicereading.h"
#include "daemon/store/entity/devicetype.h"
#include "daemon/store/entity/miner.h"
#include "daemon/store/entity/minerversion.h"
#include "daemon/store/entity/networkcard.h"
#include "daemon/store/entity/pool.h"
#include "daemon/store/entity/process.h"
#include "daemon/store/entity/processdevice.h"
#include "daemon/store/entity/processdevicereading.h"
#include "daemon/store/entity/processpool.h"
#include "daemon/store/entity/reading.h"
#include "daemon/store/entity/session.h"
#include "daemon/store/entity/support.h"
#include "daemon/store/entity/user.h"
#include "daemon/store/entity/vendor.h"

namespace store {

using AllRecords =
    std::tuple<Algorithm, AlgorithmCombination, AlgorithmCombinationElement,
               AlgorithmCombinationImplementation, Balance, BenchmarkReset, Bus, Coin,
               CoinAlgorithm, CoinAlgorithmProfitability, CoinAlgorithmReading, Computer, Currency,
               CurrencyRate, Device, DeviceAlgorithmCombinationConfiguration,
               DeviceAlgorithmCombinationMinerConfiguration, DeviceConfiguration, DeviceFamily,
               DeviceReading, DeviceType, Miner, MinerVersion, NetworkCard, Pool, Process,
               ProcessDevice, ProcessDeviceReading, ProcessPool, Reading, Session, Support, User,
               Vendor>;

// The descriptors of all 34 record types, in that order.
std::span<const EntityInfo> AllEntities();

// The descriptor of the record type of `table`, or nullptr.
const EntityInfo* EntityByTable(std::string_view table);

}  // namespace store
