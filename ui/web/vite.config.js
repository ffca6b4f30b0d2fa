import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// Node 18 (Debian 12's own) has no import.meta.dirname.
const here = dirname(fileURLToPath(import.meta.url));

// Generated placeholder pictures come from the build directory (see gen/); the CMake build passes it.
const publicDir = process.env.VARO_PUBLIC_DIR || resolve(here, 'public');

export default defineConfig({
  base: '/',
  publicDir,
  plugins: [vue()],
  build: {
    outDir: process.env.VARO_WEB_OUT_DIR || resolve(here, 'dist'),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(here, 'index.html'),
        overlay: resolve(here, 'overlay.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
        // The framework goes into one shared chunk that both pages preload.
        manualChunks(id) {
          if (/node_modules[\\/](@vue|vue)[\\/]/.test(id)) return 'runtime';
          return undefined;
        },
      },
    },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
});
