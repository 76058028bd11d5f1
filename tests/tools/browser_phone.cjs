// Opens the web-mode page in the system's Chromium with a fake microphone that plays
// a WAV file, and drives it as a user would.
// Usage: node browser_phone.cjs URL WAV MODE [HOST_RULES]
//   stream:   tap start, wait for streaming (Chinese, then English), switch back to
//             Chinese and wait until the page reports the closed connection
//   rejected: tap start and wait for the rejection text; the microphone is never asked
// Prints one line per step ("status: ...", "streaming", "closed", "rejected");
// exits 1 on a failed step.
const { chromium } = require('playwright-core');

const [url, wav, mode, hostRules] = process.argv.slice(2);
const STEP = 30000;

const ZH_CLOSED = '音频连接已断开，请确认电脑端 Web 服务仍在运行后重试。';
const ZH_ORIGIN = '电脑端拒绝了此页面地址。请使用电脑端显示的 IP 地址，并检查代理的来源设置。';

async function main() {
  const args = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--ignore-certificate-errors', '--autoplay-policy=no-user-gesture-required',
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`];
  if (hostRules) args.push(`--host-resolver-rules=${hostRules}`);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    // Counts microphone requests, so a refused page can show that it asked none.
    await context.addInitScript(() => {
      window.__microphoneRequests = 0;
      const media = navigator.mediaDevices;
      if (media && media.getUserMedia) {
        const original = media.getUserMedia.bind(media);
        media.getUserMedia = (constraints) => { window.__microphoneRequests++; return original(constraints); };
      }
    });
    const page = await context.newPage();
    page.on('pageerror', (e) => console.log('pageerror', e.message));
    await page.goto(url);
    const status = page.locator('#status');
    await status.filter({ hasText: '点击开始连接' }).waitFor({ timeout: STEP });
    console.log(`status: ${await status.textContent()}`);
    await page.click('#main-button');
    if (mode === 'rejected') {
      await page.locator('#error').filter({ hasText: ZH_ORIGIN }).waitFor({ timeout: STEP });
      const asked = await page.evaluate(() => window.__microphoneRequests);
      console.log(`rejected (microphone requests: ${asked})`);
      return asked === 0;
    }
    await status.filter({ hasText: '正在收音' }).waitFor({ timeout: STEP });
    await page.click('#language-button');
    await page.click('#language-en');
    await status.filter({ hasText: 'Streaming Audio' }).waitFor({ timeout: STEP });
    await page.click('#language-button');
    await page.click('#language-zh');
    await status.filter({ hasText: '正在收音' }).waitFor({ timeout: STEP });
    console.log('streaming');
    // The test stops the server whenever it has recorded enough.
    await page.locator('#error').filter({ hasText: ZH_CLOSED }).waitFor({ timeout: 120000 });
    console.log('closed');
    return true;
  } finally {
    await browser.close();
  }
}

main().then((ok) => process.exit(ok ? 0 : 1), (e) => { console.log(`error: ${e.message}`); process.exit(1); });
