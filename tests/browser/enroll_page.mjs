// Drives the local enrollment page in headless chromium:
//   node enroll_page.mjs PAGE_URL GOOD_TOKEN OUTPUT_DIR
// Submits a blank, a wrong and the good token, checks each view, saves
// screenshots in OUTPUT_DIR and prints "enrolled DEVICE_ID". Any failed check
// exits with status 1 and says why on standard error.
import { chromium } from 'playwright-core';
import path from 'node:path';

const [url, goodToken, outputDir] = process.argv.slice(2);
if (!url || !goodToken || !outputDir) {
  console.error('usage: node enroll_page.mjs PAGE_URL GOOD_TOKEN OUTPUT_DIR');
  process.exit(2);
}

function check(ok, what, got) {
  if (!ok) throw new Error(`${what}; got ${JSON.stringify(got)}`);
}

function equal(got, want, what) {
  check(got === want, `${what}: want ${JSON.stringify(want)}`, got);
}

// Works as root in this sandbox, and keeps chromium off the network.
const browser = await chromium.launch({
  executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});

try {
  const page = await browser.newPage({ viewport: { width: 900, height: 640 } });
  const text = (selector) => page.locator(selector).innerText();
  const errorBoxes = () => page.locator('.error').count();
  const tokenValue = () => page.locator('input[name=token]').inputValue();
  async function submit(token) {
    await page.fill('input[name=token]', token);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  }

  // The form view.
  const first = await page.goto(url);
  equal(first.status(), 200, 'GET status');
  equal(first.headers()['content-type'], 'text/html; charset=utf-8', 'content type');
  equal(await page.title(), 'Enroll \u2014 Quorvane Agent', 'title');
  equal(await text('h1'), '\u25CF Enroll this device', 'form heading');
  equal(await text('p'),
        "Paste an enrollment token to connect this computer's printers to Quorvane. Each token can only be used once.",
        'form paragraph');
  equal(await errorBoxes(), 0, 'error boxes on a fresh form');
  equal(await page.evaluate(() => document.activeElement && document.activeElement.name), 'token', 'focused input');
  equal(await page.locator('input[name=token]').getAttribute('placeholder'), 'qve_...', 'placeholder');
  equal(await text('button'), 'Enroll', 'button');

  // The look: a small white card, centred, 10 % of the viewport from the top.
  const look = await page.evaluate(() => {
    const card = document.querySelector('.card');
    const s = getComputedStyle(card);
    const box = card.getBoundingClientRect();
    const button = getComputedStyle(document.querySelector('button'));
    const bullet = getComputedStyle(document.querySelector('h1 .dot'));
    const input = getComputedStyle(document.querySelector('input'));
    return {
      page: getComputedStyle(document.body).backgroundColor,
      card: s.backgroundColor, radius: s.borderRadius, padding: s.padding, maxWidth: s.maxWidth,
      shadow: s.boxShadow, left: box.left, right: window.innerWidth - box.right, top: box.top,
      button: button.backgroundColor, buttonText: button.color, bullet: bullet.color,
      inputBorder: input.border, inputWidth: document.querySelector('input').getBoundingClientRect().width,
      content: card.clientWidth - 72,
    };
  });
  equal(look.page, 'rgb(244, 246, 244)', 'page background');
  equal(look.card, 'rgb(255, 255, 255)', 'card background');
  equal(look.radius, '10px', 'card corners');
  equal(look.padding, '32px 36px', 'card padding');
  equal(look.maxWidth, '416px', 'card width limit (26rem)');
  equal(look.shadow, 'rgba(0, 0, 0, 0.08) 0px 2px 12px 0px', 'card shadow');
  check(Math.abs(look.left - look.right) <= 1, 'card centred', look);
  check(Math.abs(look.top - 64) <= 1, 'card 10vh from the top', look.top);
  equal(look.button, 'rgb(46, 125, 50)', 'button colour');
  equal(look.buttonText, 'rgb(255, 255, 255)', 'button text');
  equal(look.bullet, 'rgb(46, 125, 50)', 'bullet colour');
  equal(look.inputBorder, '1px solid rgb(187, 187, 187)', 'input border');
  check(Math.abs(look.inputWidth - look.content) <= 1, 'input full width', look);
  await page.screenshot({ path: path.join(outputDir, 'enroll-form.png') });

  // A blank token: the error view, nothing typed kept.
  await submit('   ');
  equal(await text('.error'), 'Paste an enrollment token first.', 'blank token error');
  equal(await tokenValue(), '', 'token after a blank submit');

  // A wrong token: the service's refusal, the token kept for correcting.
  await submit('qve_wrong_token');
  equal(await text('.error'),
        'Enrollment failed: enrollment token is invalid or already used (invalid_enrollment_token)',
        'wrong token error');
  equal(await tokenValue(), 'qve_wrong_token', 'token after a refusal');
  equal(await page.evaluate(() => document.activeElement && document.activeElement.name), 'token', 'focus again');
  await page.screenshot({ path: path.join(outputDir, 'enroll-error.png') });

  // The good token: the success view.
  await submit(`  ${goodToken}  `);
  equal(await text('h1'), '\u25CF Device enrolled', 'success heading');
  equal(await page.locator('form').count(), 0, 'forms on the success view');
  const connected = await text('.success');
  const m = /^This computer is now connected as (\S+) \(browser-host\)\.$/.exec(connected);
  check(m !== null, 'success box', connected);
  equal(await page.locator('.success b').innerText(), m[1], 'device id in bold');
  equal(await text('p'),
        'You can close this tab \u2014 the Quorvane tray icon is now connected and this page has shut down.',
        'success paragraph');
  await page.screenshot({ path: path.join(outputDir, 'enroll-success.png') });
  console.log(`enrolled ${m[1]}`);
} catch (e) {
  console.error(e.stack || String(e));
  process.exitCode = 1;
} finally {
  await browser.close();
}
