// Driven by test_update.py against the running program (PORT, TOKEN in the
// environment), once its start-up check has found a newer version: the help
// page's update card shows it from the real "/api/actualizacion", and its
// install button, once confirmed, asks the program to install. Prints one
// JSON line of findings for the python side to check.
import { launch, newRealPage } from './support.mjs';

const base = `http://127.0.0.1:${process.env.PORT}`;
const token = process.env.TOKEN;
const out = { errors: [] };
const browser = await launch();
try {
  const { context, page } = await newRealPage(browser, out);
  page.on('dialog', (d) => { out.dialog = d.message(); d.accept(); });
  // The page's clock runs with real time until the test stops it to read the toast.
  await context.clock.install();
  await page.goto(`${base}/ayuda?t=${token}#actualizaciones`);
  const install = page.locator('#updInstall');
  await install.waitFor({ state: 'visible', timeout: 30000 });
  out.message = await page.locator('#updMsg').textContent();
  out.button = await install.textContent();
  out.notes = await page.$$eval('#updNotes h3', (h) => h.map((x) => x.textContent));
  out.key = await page.locator('#updKey').textContent();
  // The toast goes away on the page's clock: stopped (an hour on, past any
  // moment the clock could have reached meanwhile), it stays until read.
  await context.clock.pauseAt(await page.evaluate(() => Date.now() + 3600000));
  await install.click();
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'), null, { timeout: 30000 });
  out.toast = await page.locator('#toast').textContent();
  await context.close();
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
