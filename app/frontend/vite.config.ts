import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// WebKitGTK 2.50 is the oldest engine the windows run on.
export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    target: 'safari16',
    emptyOutDir: true,
    reportCompressedSize: false,
    // Read by the bundle report.
    manifest: true,
  },
})
