// Driven by test_update.py against the running program (PORT, TOKEN in the
// environment): what the help page's update card shows from the real
// "/api/actualizacion", once its message has been filled in. Prints one JSON
// line of findings for the python side to check.
import { launch, newRealPage } from './support.mjs';

const base = `http://127.0.0.1:${process.env.PORT}`;
const token = process.env.TOKEN;
const out = { errors: [] };
const browser = await launch();
try {
  const { context, page } = await newRealPage(browser, out);
  await page.goto(`${base}/ayuda?t=${token}#actualizaciones`);
  await page.waitForFunction(() => document.getElementById('updMsg').textContent !== '—', null, { timeout: 30000 });
  out.message = await page.locator('#updMsg').textContent();
  out.last = await page.locator('#updLast').textContent();
  out.dot = await page.locator('#updDot').getAttribute('class');
  await context.close();
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
