import { describe, expect, it } from 'vitest';
import { earningDevices, rowState } from './rows.js';

const process = (hashrate) => ({
  algorithm_combination: { algorithms: [{ id: 1, reading: hashrate === undefined ? undefined : { hashrate } }] },
});

describe('rowState', () => {
  it.each([
    ['a process with a rate', { state: { state: 'mining' }, process: process(25e6) }, false, 'running'],
    ['a process that has not hashed yet', { state: { state: 'mining' }, process: process() }, false, 'starting'],
    ['a process reporting 0 H/s', { state: { state: 'benchmark' }, process: process(0) }, false, 'starting'],
    ['a choice without a process yet (just resumed)', { state: { state: 'mining' } }, false, 'starting'],
    ['nothing to run', {}, false, 'idle'],
    ['a running process once paused', { state: { state: 'mining' }, process: process(25e6) }, true, 'paused'],
    ['a choice once paused', { state: { state: 'mining' } }, true, 'paused'],
    ['nothing to run, paused', {}, true, 'idle'],
  ])('%s', (_, item, paused, want) => {
    expect(rowState(item, paused)).toBe(want);
  });
});

describe('earningDevices', () => {
  it('counts no device while paused', () => {
    const devices = [{ process: process(1) }];
    expect(earningDevices(devices, true)).toEqual([]);
    expect(earningDevices(devices, false)).toBe(devices);
  });
});
