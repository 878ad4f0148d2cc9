// Draws the page and tile icons in public/favicons from the product logo.
// Run by hand after the logo changes: node scripts/favicons.mjs
// (needs Debian's chromium).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const out = path.resolve('public/favicons');
const logo = `
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#9b82ff" /><stop offset="1" stop-color="#5b3fe0" />
    </linearGradient>
  </defs>
  <rect x="1" y="1" width="30" height="30" rx="8" fill="url(#g)" />
  <path d="M9 10h14M16 10v13" stroke="#ffffff" stroke-width="3.2" stroke-linecap="round" fill="none" />
  <circle cx="23" cy="22" r="2.2" fill="#ffffff" />
</svg>`;

// name, width, height, logo size
const images = [
  ['favicon-16x16.png', 16, 16, 16],
  ['favicon-32x32.png', 32, 32, 32],
  ['favicon-48x48.png', 48, 48, 48],
  ['favicon-96x96.png', 96, 96, 96],
  ['apple-touch-icon.png', 180, 180, 180],
  ['android-chrome-192x192.png', 192, 192, 192],
  ['android-chrome-512x512.png', 512, 512, 512],
  ['mstile-70x70.png', 70, 70, 50],
  ['mstile-144x144.png', 144, 144, 100],
  ['mstile-150x150.png', 150, 150, 100],
  ['mstile-310x150.png', 310, 150, 100],
  ['mstile-310x310.png', 310, 310, 200],
];

// An ICO file that holds PNG images, as every current browser reads it.
function ico(pngs) {
  const header = Buffer.alloc(6 + 16 * pngs.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(pngs.length, 4);
  let offset = header.length;
  pngs.forEach(({ size, data }, i) => {
    const entry = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, entry);
    header.writeUInt8(size >= 256 ? 0 : size, entry + 1);
    header.writeUInt16LE(1, entry + 4);
    header.writeUInt16LE(32, entry + 6);
    header.writeUInt32LE(data.length, entry + 8);
    header.writeUInt32LE(offset, entry + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...pngs.map((p) => p.data)]);
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'favicons-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  fs.mkdirSync(out, { recursive: true });
  const page = await context.newPage();
  const shots = {};
  for (const [name, width, height, size] of images) {
    await page.setViewportSize({ width, height });
    await page.setContent(
      `<body style="margin:0;display:flex;align-items:center;justify-content:center;width:${width}px;height:${height}px;background:transparent">` +
        logo.replace('<svg ', `<svg width="${size}" height="${size}" `) +
        '</body>',
    );
    shots[name] = await page.screenshot({ omitBackground: true });
  }
  for (const [name] of images) {
    if (name !== 'favicon-48x48.png') fs.writeFileSync(path.join(out, name), shots[name]);
  }
  fs.writeFileSync(
    path.join(out, 'favicon.ico'),
    ico([16, 32, 48].map((size) => ({ size, data: shots[`favicon-${size}x${size}.png`] }))),
  );
  fs.writeFileSync(
    path.join(out, 'browserconfig.xml'),
    `<?xml version="1.0" encoding="utf-8"?>
<browserconfig>
  <msapplication>
    <tile>
      <square70x70logo src="/favicons/mstile-70x70.png"/>
      <square150x150logo src="/favicons/mstile-150x150.png"/>
      <wide310x150logo src="/favicons/mstile-310x150.png"/>
      <square310x310logo src="/favicons/mstile-310x310.png"/>
      <TileColor>#0d0f14</TileColor>
    </tile>
  </msapplication>
</browserconfig>
`,
  );
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
