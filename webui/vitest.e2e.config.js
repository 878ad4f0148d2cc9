import { defineConfig } from 'vitest/config';

// Browser scenarios against the real daemon. They share port 8080, so they
// run one file at a time and one test at a time.
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.js'],
    fileParallelism: false,
    testTimeout: 60000,
    hookTimeout: 90000,
  },
});
