import { describe, expect, it } from 'vitest';
import { displayMoney, formatMoney } from './money.js';
import { earnings, totalProfitability, withCombinationProfitability } from './earnings.js';

const withProcess = (id, profitability, processId = 100 + id) => ({
  device: { id },
  process: { id: processId, algorithm_combination: { id: 1, algorithms: [], profitability } },
});

describe('earnings', () => {
  it('count every row: two processes earning the same, and each card of a shared process', () => {
    // The processor earns what a card earns.
    expect(totalProfitability([withProcess(1, 0.5), withProcess(2, 0.5)])).toBe(1);
    // One process serves two cards; each row lists its own card's share.
    expect(totalProfitability([withProcess(1, 0.25, 7), withProcess(2, 0.5, 7)])).toBe(0.75);
  });

  it('add different profitabilities, count a null as 0 and skip devices without a process', () => {
    const devices = [
      withProcess(1, 0.25),
      withProcess(2, 1),
      withProcess(3, null),
      { device: { id: 4 } },
    ];
    expect(totalProfitability(devices)).toBe(1.25);
    expect(totalProfitability([])).toBe(0);
    expect(totalProfitability(undefined)).toBe(0);
  });

  it('write 0.5 a day in dollars at rate 1 as $0.50 per day and $15.00 per month', () => {
    const money = displayMoney({ language: 'en-US', currency: 'usd' }, { usd: 1 });
    const figures = earnings(
      [withProcess(1, 0.25, 7), withProcess(2, 0.25, 7)],
      { total: 2, withdrawable: 1 },
      money,
    );
    expect(formatMoney(figures.perDay, money.currency)).toBe('$0.50');
    expect(formatMoney(figures.perMonth, money.currency)).toBe('$15.00');
    expect(formatMoney(figures.balance, money.currency)).toBe('$2.00');
  });

  it('convert with the rate and read a missing balance as 0', () => {
    const figures = earnings([withProcess(1, 2)], null, { currency: 'eur', rate: 0.5 });
    expect(figures).toEqual({ perDay: 1, perMonth: 30, balance: 0 });
  });
});

describe('withCombinationProfitability', () => {
  const miner = (id, profitability) => ({ id, name: `m${id}`, stats: { profitability } });

  it('gives every combination the profitability of its best miner', () => {
    const devices = [
      {
        device: { id: 1 },
        algorithm_combinations: [
          { id: 1, miners: [miner(1, 0.2), miner(2, 0.7), miner(3, 0.4)] },
          { id: 2, miners: [miner(1, 0)] },
          { id: 3, miners: [] },
        ],
      },
    ];
    const [device] = withCombinationProfitability(devices);
    expect(device.algorithm_combinations.map((c) => c.profitability)).toEqual([0.7, 0, 0]);
    expect(devices[0].algorithm_combinations[0].profitability).toBeUndefined();
  });

  it('leaves a device without combinations as it is beside the others', () => {
    const integrated = { device: { id: 2, integrated: true } };
    const card = {
      device: { id: 1 },
      algorithm_combinations: [{ id: 4, miners: [miner(1, 0.3)] }],
    };
    const result = withCombinationProfitability([card, integrated]);
    expect(result[1]).toBe(integrated);
    expect(result[0].algorithm_combinations[0].profitability).toBe(0.3);
  });
});
