import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { resolve } from 'node:path';

// Generated placeholder pictures come from the build directory (see gen/); the CMake build passes it.
const publicDir = process.env.VARO_PUBLIC_DIR || resolve(import.meta.dirname, 'public');

export default defineConfig({
  base: '/',
  publicDir,
  plugins: [vue()],
  build: {
    outDir: process.env.VARO_WEB_OUT_DIR || resolve(import.meta.dirname, 'dist'),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(import.meta.dirname, 'index.html'),
        overlay: resolve(import.meta.dirname, 'overlay.html'),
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
