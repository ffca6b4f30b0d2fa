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
  // Every component is written with <script setup>: the framework's Options API (data, methods,
  // mixins…) is never used, and without it the framework script the first frame waits for is smaller.
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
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
        // What both pages share goes into one chunk that both preload: the framework, the compiler's
        // few-line helper that every component uses and the shell's transport. Apart, each was one
        // more request the first frame waited for.
        manualChunks(id) {
          if (/node_modules[\\/](@vue|vue)[\\/]/.test(id) || id.includes('plugin-vue:export-helper') ||
              /[\\/]src[\\/]shell[\\/]transport\.js$/.test(id))
            return 'runtime';
          return undefined;
        },
      },
    },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
});
