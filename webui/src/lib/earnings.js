// Earnings of the running processes and the per-combination profitability
// that the device list is read with.

// One process serves several devices and is listed with each of them, so
// equal profitabilities count once. A process without readings counts 0.
export function totalProfitability(devices) {
  const distinct = new Set();
  for (const device of devices ?? []) {
    if (!device.process) continue;
    distinct.add(device.process.algorithm_combination?.profitability ?? 0);
  }
  let total = 0;
  for (const value of distinct) total += value;
  return total;
}

// The dashboard's figures in the display currency.
export function earnings(devices, balance, money) {
  const total = totalProfitability(devices);
  return {
    perDay: total * money.rate,
    perMonth: total * 30 * money.rate,
    balance: (balance?.total ?? 0) * money.rate,
  };
}

// A combination earns what its best miner earns.
export function combinationProfitability(combination) {
  let best = null;
  for (const miner of combination.miners ?? []) {
    const value = miner.stats?.profitability ?? 0;
    if (best === null || value > best) best = value;
  }
  return best ?? 0;
}

// The device list with "profitability" added to every combination.
export function withCombinationProfitability(devices) {
  return (devices ?? []).map((device) => {
    if (!device.algorithm_combinations) return device;
    return {
      ...device,
      algorithm_combinations: device.algorithm_combinations.map((combination) => ({
        ...combination,
        profitability: combinationProfitability(combination),
      })),
    };
  });
}
