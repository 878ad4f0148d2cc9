// What a device's row shows of its miner, from the device list and the
// pause switch:
//   "paused"   mining is paused: the daemon stops its miners only at its
//              next pass (up to 5 s later), so the list may still name a
//              running process with its rate; the row follows the switch.
//   "starting" the device is to mine or benchmark but its miner has no rate
//              yet (just started, or not started since a resume).
//   "running"  a process with a rate.
//   "idle"     nothing to run (no candidate, or the device is disabled).
export function rowState(item, paused) {
  const planned = Boolean(item.state || item.process);
  if (paused) return planned ? 'paused' : 'idle';
  if (!item.process) return item.state ? 'starting' : 'idle';
  return (item.process.algorithm_combination?.algorithms ?? []).some(hasRate)
    ? 'running'
    : 'starting';
}

// An algorithm of a process with a rate of its own; a miner that has not
// hashed yet reports none (or 0).
export function hasRate(algorithm) {
  const rate = algorithm?.reading?.hashrate;
  return typeof rate === 'number' && rate > 0;
}

// The devices as the dashboard counts them: while paused, none earns.
export function earningDevices(devices, paused) {
  return paused ? [] : devices;
}
