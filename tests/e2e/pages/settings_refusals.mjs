// Driven by test_settings_real.py against the running program (PORT, TOKEN,
// FOLDER in the environment): on the settings page, gives «Abrir Clips» the
// combination of «Guardar clip», then types a clips folder the program
// cannot write; after each save reads the page's answer, the field as the
// page shows it afterwards, and whether any settings text speaks of a mixer
// this desktop does not have. Prints one JSON line of findings.
import { launch, newRealPage } from './support.mjs';

const base = `http://127.0.0.1:${process.env.PORT}`;
const out = { errors: [], answers: [], fields: [] };
const browser = await launch();
try {
  const { context, page } = await newRealPage(browser, out);
  await page.goto(`${base}/ajustes?t=${process.env.TOKEN}#teclas`);
  await page.waitForSelector('section.card.on', { timeout: 30000 });
  const wait = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 30000 });
  const rowOf = (label) => page.locator('.row', { has: page.locator('.lab', { hasText: label }) }).first();
  // The answer of one save: its error toast, and the field once the page has
  // read back what the file holds.
  const answer = async (label, text, back) => {
    const input = rowOf(label).locator('input').first();
    await page.evaluate(() => { document.getElementById('toast').className = ''; });
    await input.fill(text);
    await input.press('Tab');
    await wait(() => !saving && pending.size === 0 && saveTimer === null && document.getElementById('toast').classList.contains('err'));
    out.answers.push(await page.locator('#toast').textContent());
    await wait(([l, v]) => [...document.querySelectorAll('.row')].some((r) => r.querySelector('.lab')?.textContent.startsWith(l) && r.querySelector('input').value === v), [label, back]);
    out.fields.push(await input.inputValue());
  };
  await answer('Abrir Clips', 'Ctrl+W', 'Ctrl+Shift+E');
  await page.evaluate(() => show('detector'));
  const before = await rowOf('Carpeta de clips').locator('input').first().inputValue();
  await answer('Carpeta de clips', process.env.FOLDER, before);
  await page.evaluate(() => show('audio'));
  out.text = await page.evaluate(() => SECTIONS.map((s) => s.intro + ' ' + s.rows.map((r) => r.label + ' ' + (r.help || '')).join(' ')).join(' '));
  out.lang = await page.evaluate(() => document.documentElement.lang);
  await context.close();
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
