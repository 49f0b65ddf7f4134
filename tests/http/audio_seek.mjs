// Loads one media URL into an <audio> element of headless Chromium, seeks, and prints what the
// element reports as one JSON line. Run by the browser test with node.
//   node audio_seek.mjs PLAYWRIGHT_CORE_DIR PAGE_URL MEDIA_PATH
import { createRequire } from 'node:module';

const [dir, pageURL, mediaPath] = process.argv.slice(2);
const require = createRequire(dir + '/');
const { chromium } = require('playwright-core');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
});
try {
  const page = await browser.newPage();
  await page.goto(pageURL);
  const result = await page.evaluate(async (src) => {
    const audio = document.createElement('audio');
    audio.preload = 'auto';
    document.body.appendChild(audio);
    const waitFor = (name) =>
      new Promise((resolve, reject) => {
        audio.addEventListener(name, resolve, { once: true });
        audio.addEventListener('error', () => reject(new Error('media error ' + (audio.error && audio.error.code))), {
          once: true,
        });
      });
    const loaded = waitFor('loadedmetadata');
    audio.src = src;
    await loaded;
    const seeked = waitFor('seeked');
    audio.currentTime = 1.5;
    await seeked;
    return {
      duration: audio.duration,
      currentTime: audio.currentTime,
      seekableEnd: audio.seekable.length ? audio.seekable.end(audio.seekable.length - 1) : 0,
    };
  }, mediaPath);
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
