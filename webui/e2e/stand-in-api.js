// The daemon's JSON routes answered inside the browser, as the interface
// expects them, for scenarios that exercise the interface alone. The page
// itself still comes from the real daemon. `state` can be changed while a
// scenario runs; `requests` lists what the page sent.

// Two cards served by one process and an integrated card.
export function sampleDevices() {
  const combination = (id, coin, algorithm, profits, configuration = {}) => ({
    id,
    algorithms: [{ id, coin, algorithm }],
    miners: profits.map(([minerId, name, profitability, disabled = null]) => ({
      id: minerId,
      name,
      stats: {
        coin_algorithms: [{ id, coin, algorithm, hashrate: 1e6, profitability }],
        reading_count: 10,
        process_count: 1,
        max_process_duration: 95,
        error_count: 0,
        benchmark_success: true,
        profitability,
      },
      configuration: { disabled },
    })),
    configuration: {
      disabled: null,
      core_clock_locked: null,
      memory_clock_locked: null,
      core_clock_vf_offset: null,
      memory_clock_vf_offset: null,
      power_limit: null,
      fan_speed: null,
      ...configuration,
    },
  });
  const process = {
    id: 7,
    pid: 4242,
    algorithm_combination: {
      id: 2,
      algorithms: [
        {
          id: 2,
          coin: 'rvn',
          algorithm: 'kawpow',
          reading: { hashrate: 31_250_000, profitability: 0.5 },
        },
      ],
      profitability: 0.5,
    },
    miner_version: { id: 3, miner: { id: 1, name: 'rigel' }, version: '1.19.1' },
  };
  const card = (id, name, address) => ({
    id: 100 + id,
    device: {
      id,
      type: 'gpu',
      vendor: 'nvidia',
      name,
      memory_size: 8589934592,
      uuid: `GPU-${id}`,
      configuration: { disabled: null },
      algorithm_combinations_url: `/devices/${id}/algorithm-combinations`,
    },
    reading: {
      id: 100 + id,
      bus: 'pci',
      address,
      core_temperature: 61,
      power_usage: 142,
      core_clock: 1830,
      memory_clock: 7000,
      fan_speed: 55,
    },
    state: { state: 'mining' },
    process,
    algorithm_combinations: [
      combination(
        2,
        'rvn',
        'kawpow',
        [
          [1, 'rigel', 0.5],
          [2, 'srbminer', 0.42, true],
        ],
        { core_clock_locked: 1500 },
      ),
      combination(3, 'erg', 'autolykos2', [[1, 'rigel', 0.31]]),
    ],
  });
  return [
    card(1, 'NVIDIA GeForce RTX 3070', '01:00.0'),
    card(2, 'NVIDIA GeForce RTX 3070', '02:00.0'),
    {
      id: 103,
      device: {
        id: 3,
        type: 'gpu',
        vendor: 'intel',
        name: 'Intel UHD Graphics 770',
        integrated: true,
        configuration: { disabled: null },
        algorithm_combinations_url: '/devices/3/algorithm-combinations',
      },
      reading: { id: 103, bus: 'pci', address: '00:02.0' },
    },
  ];
}

// The processor mining on a process of its own.
export function processorMining(profitability) {
  return {
    id: 104,
    device: {
      id: 4,
      type: 'cpu',
      vendor: 'amd',
      name: 'AMD Ryzen 7 5800X 8-Core Processor',
      configuration: { disabled: null },
      algorithm_combinations_url: '/devices/4/algorithm-combinations',
    },
    reading: { id: 104, bus: 'cpu', address: '00:00.0' },
    state: { state: 'mining' },
    process: {
      id: 8,
      pid: 4343,
      algorithm_combination: {
        id: 1,
        algorithms: [
          {
            id: 1,
            coin: 'xmr',
            algorithm: 'randomx',
            reading: { hashrate: 6500, profitability },
          },
        ],
        profitability,
      },
      miner_version: { id: 5, miner: { id: 3, name: 'xmrig' }, version: '6.22.2' },
    },
  };
}

function answer(route, status, body) {
  if (body === undefined) return route.fulfill({ status, body: '' });
  if (typeof body === 'string') {
    return route.fulfill({ status, contentType: 'text/plain; charset=utf-8', body: `${body}\n` });
  }
  return route.fulfill({
    status,
    contentType: 'application/json',
    body: `${JSON.stringify(body)}\n`,
  });
}

export async function standInApi(page, overrides = {}) {
  const state = {
    session: false,
    credentials: { username: 'miner@example.com', password: 'secret', secret: null },
    pause: false,
    pauseStatus: 200,
    devices: sampleDevices(),
    balance: { total: 2, withdrawable: 1 },
    rates: { usd: 1 },
    configuration: { language: 'en-US', currency: 'usd' },
    version: '5.0.39',
    update: { version: null },
    progress: 42,
    // What each update try does, one entry per POST /update: "run" (the
    // progress answers `progress`) or a failure text, which the progress
    // then carries as "error". Without entries every try runs.
    updateTries: [],
    // While set (a promise), answers of GET /pause wait for it, with the
    // position as it was when asked.
    pauseHold: null,
    // { status, text } answers every login in place of the credentials.
    loginAnswer: null,
    ...overrides,
  };
  const requests = [];
  const unauthorized = (route) => answer(route, 401, 'Unauthorized');

  await page.route(/^http:\/\/localhost:8080\/(?!assets\/|favicons\/|$)/, async (route) => {
    const request = route.request();
    const { pathname } = new URL(request.url());
    const text = request.postData();
    const body = text ? JSON.parse(text) : null;
    requests.push({ method: request.method(), path: pathname, body, headers: request.headers() });
    const key = `${request.method()} ${pathname}`;

    if (key === 'POST /login') {
      // The daemon's own answer, chosen by the scenario.
      if (state.loginAnswer) {
        return answer(route, state.loginAnswer.status, state.loginAnswer.text);
      }
      const c = state.credentials;
      if (
        body.username === c.username &&
        body.password === c.password &&
        body.secret === c.secret
      ) {
        state.session = true;
        return answer(route, 200);
      }
      const reply =
        body.username === c.username && body.password === c.password && body.secret === null
          ? { secret_required: true, non_field_errors: ['Enter the security code'] }
          : { non_field_errors: ['Unable to log in with provided credentials.'] };
      return answer(
        route,
        500,
        `API request failed with status code: 400, body: ${JSON.stringify(reply)}`,
      );
    }
    if (key === 'POST /logout') {
      state.session = false;
      return answer(route, 200);
    }
    if (key === 'GET /devices')
      return state.session ? answer(route, 200, state.devices) : unauthorized(route);
    if (key === 'GET /balance')
      return state.session ? answer(route, 200, state.balance) : unauthorized(route);
    if (key === 'GET /pause') {
      const position = state.pause;
      if (state.pauseHold) await state.pauseHold;
      return answer(route, 200, { pause: position });
    }
    if (key === 'PUT /pause') {
      if (state.pauseStatus !== 200) return answer(route, state.pauseStatus, 'failed');
      state.pause = body.pause;
      return answer(route, 200);
    }
    if (key === 'GET /currency-rates') return answer(route, 200, state.rates);
    if (key === 'GET /configuration') return answer(route, 200, state.configuration);
    if (key === 'GET /version') return answer(route, 200, { version: state.version });
    if (key === 'GET /update') return answer(route, 200, state.update);
    if (key === 'POST /update') {
      const outcome = state.updateTries.shift() ?? 'run';
      state.updateFailure = outcome === 'run' ? null : outcome;
      return answer(route, 200);
    }
    if (key === 'GET /update/progress') {
      return answer(
        route,
        200,
        state.updateFailure
          ? { progress: 0, error: state.updateFailure }
          : { progress: state.progress },
      );
    }
    if (key === 'POST /benchmark/reset') return answer(route, 200);
    if (request.method() === 'PATCH' && pathname.startsWith('/devices/')) {
      return answer(
        route,
        200,
        pathname.includes('/miners/') || !pathname.includes('/algorithm-combinations/')
          ? body
          : undefined,
      );
    }
    return route.fallback();
  });
  return { state, requests };
}
