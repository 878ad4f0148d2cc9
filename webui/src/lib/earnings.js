// Earnings of the running processes and the per-combination profitability
// that the device list is read with.

// Each device with a running process lists the earnings of its own share of
// that process (its own hash rate), so the total is the sum of the rows:
// a process serving two cards counts with both shares, and two devices
// that happen to earn the same both count. A process without readings
// counts 0.
export function totalProfitability(devices) {
  let total = 0;
  for (const device of devices ?? []) {
    if (!device.process) continue;
    total += device.process.algorithm_combination?.profitability ?? 0;
  }
  return total;
}

// The dashboard's figures in the display currency (`money` null: not known
// yet, and all three are null).
export function earnings(devices, balance, money) {
  if (!money) return { perDay: null, perMonth: null, balance: null };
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
