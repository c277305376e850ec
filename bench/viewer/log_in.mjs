// What the viewer benchmarks do before they measure: a fresh browser
// context with the tests' locale and time zone (and viewport), and the
// viewer page logged in as account, its folder view up.
import { LOCALE, TIME_ZONE } from '../../tests/web/harness.mjs';

export async function loggedInPage(browser, server, account, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ locale: LOCALE, timezoneId: TIME_ZONE, viewport });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.getByLabel('Account').fill(account);
  await page.getByLabel('Password').fill(server.passwords[account]);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('list', { name: 'In this folder' }).getByRole('button', { name: 'big', exact: true }).waitFor();
  return { context, page };
}
