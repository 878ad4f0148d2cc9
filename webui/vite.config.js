import { defineConfig } from 'vite';

// The bundle is compiled into the daemon and served from its root, so every
// asset is addressed from "/" and nothing is fetched from another host.
export default defineConfig({
  base: '/',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Fonts and icons stay files of their own: the daemon serves them with
    // their types instead of inlining them as data addresses.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.{js,jsx}'],
  },
});
