import path from 'node:path'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import { writeReport } from './scripts/licenses.mjs'

// The licence report is written beside the build output (<outDir>/../licenses/report.html)
// at the start of every build and reaches the page as the module "virtual:license-report".
function licenseReport(): Plugin {
  const id = 'virtual:license-report'
  let file = ''
  let html = ''
  let nativeList = ''
  return {
    name: 'sonvex-license-report',
    configResolved(config) {
      file = path.resolve(config.root, config.build.outDir, '..', 'licenses', 'report.html')
      nativeList = path.resolve(config.root, '../licenses/native-components.txt')
    },
    buildStart() {
      html = writeReport(file)
      this.addWatchFile(nativeList)
    },
    resolveId: (source) => (source === id ? '\0' + id : null),
    load: (loaded) => (loaded === '\0' + id ? `export default ${JSON.stringify(html)}` : null),
  }
}

// WebKitGTK 2.50 is the oldest engine the windows run on.
export default defineConfig({
  base: './',
  plugins: [vue(), licenseReport()],
  build: {
    target: 'safari16',
    emptyOutDir: true,
    reportCompressedSize: false,
    // Read by the bundle report.
    manifest: true,
    // The licence report is one large text by nature; it loads only with its dialog.
    chunkSizeWarningLimit: 4096,
  },
})
