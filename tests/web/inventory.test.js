// The inventory pages against the real server: home statistics and low stock, browsing down to a
// table, editing and saving it, withdraw and restock with the service's refusals, and the global
// search leading to a row. Expected figures are worked out by hand from the seed below.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {api, fresh_app_per_test, item_cell, screenshot, subcat_items} from './harness.js';

const MLCC = '贴片电容(MLCC)';
const MCU = '单片机(MCU / MPU / SOC)';
const BEAD = '磁珠'; // listed under inductor and emi, filed under inductor

const item = (name, qty, extra = {}) => ({name, brand: '', package: '', qty, location: '', subcat: '', spec: '',
  datasheet: '', note: '', ...extra});

// label -> rows; saved in this order through the table save endpoint
const SEED = {
  [MLCC]: [
    item('CL10A106KP8NNNC', '50', {brand: '三星', package: '0603', location: 'A1', spec: '10uF 10V X5R'}),
    item('GRM188R71H104KA93D', '3', {brand: '村田', package: '0603', location: 'A2', spec: '100nF 50V X7R'}),
  ],
  贴片电阻: [item('RC0603FR-0710KL', '200', {brand: '国巨', package: '0603', spec: '10kΩ 1%'})],
  [BEAD]: [item('BLM18PG221SN1D', '40', {brand: '村田', package: '0603'})],
  [MCU]: [item('STM32F103C8T6', '5', {brand: 'ST', package: 'LQFP-48'}), item('ESP32-C3', '1', {brand: '乐鑫'})],
  镊子: [item('ESD-15', '1')],
};

async function seed(app) {
  for (const [name, items] of Object.entries(SEED)) {
    await api(app, 'POST', '/api/save', {name, items: items.map((it) => ({...it, subcat: name}))});
  }
}

describe('inventory pages', () => {
  let app;
  let page;

  fresh_app_per_test((s) => ({app, page} = s), {setup: seed});

  // Captures the page as it stands in both themes, switching the look the way the page itself
  // does, so that unsaved edits and open dialogs stay in the picture.
  async function shoot_both(name) {
    for (const theme of ['light-blue', 'dark']) {
      await page.evaluate(async (t) => (await import('/static/js/look.js')).apply_look({theme: t}), theme);
      await page.evaluate(() => document.fonts.ready);
      await screenshot(page, `inventory-${name}-${theme === 'dark' ? 'dark' : 'light'}`);
    }
    await page.evaluate(async () => (await import('/static/js/look.js')).apply_look({}));
  }

  const row = (n) => page.locator(`#inv-table tbody tr[data-row="${n}"]`);
  const cell = (n, key) => item_cell(row(n).locator(`td[data-key="${key}"]`));
  const dialog = () => page.locator('dialog.qb-dialog');

  test('home shows the counts, the low-stock rows by threshold and opens a row', async () => {
    await page.goto(`${app.base_url}/#/home`);
    const stat = (key) => page.locator(`.inv-stat[data-stat="${key}"] .inv-stat-value`).textContent();
    await page.locator('.inv-stat').first().waitFor();
    // 7 rows in 5 labels; the bead counts once in the statistics (by its primary owner)
    assert.equal(await stat('items'), '7');
    assert.equal(await stat('subcats'), '5');
    assert.equal(await stat('categories'), '5'); // capacitor, resistor, inductor, mcu, tool
    assert.equal(await stat('total_qty'), '300');
    assert.equal(await stat('top_subcat'), MLCC);

    // the bead is counted under both of its categories in the chart
    const bars = await page.locator('.inv-chart .inv-bar').evaluateAll((els) =>
      Object.fromEntries(els.map((el) => [el.dataset.key, el.querySelector('.inv-bar-count').textContent])));
    assert.deepEqual(bars, {capacitor: '2', mcu: '2', resistor: '1', inductor: '1', emi: '1', tool: '1'});

    // threshold 10 (mcu: 2, tools never); lowest quantity first
    const low = () => page.locator('.inv-low .inv-item-name').allTextContents();
    assert.deepEqual(await low(), ['ESP32-C3', 'GRM188R71H104KA93D']);
    await page.locator('#inv-threshold').fill('2');
    await page.locator('#inv-threshold').press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('.inv-low .inv-item').length === 1);
    assert.deepEqual(await low(), ['ESP32-C3']);
    await page.locator('#inv-threshold').fill('60');
    await page.locator('#inv-threshold').press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('.inv-low .inv-item').length === 4);
    assert.deepEqual(await low(), ['ESP32-C3', 'GRM188R71H104KA93D', 'BLM18PG221SN1D', 'CL10A106KP8NNNC']);

    // the chart's total is the number of items; the bead counted under two categories is explained
    assert.equal(await page.locator('#inv-chart-total').textContent(), '共 7 条');
    assert.match(await page.locator('.inv-chart + .hint').textContent(), /相加为 8，比物料条目多 1/);

    // recent items follow the saves: the last table saved first, its last row first
    const recent = () => page.locator('.inv-recent .inv-item-name').evaluateAll((els) =>
      els.map((el) => el.firstChild.textContent));
    assert.deepEqual(await recent(), ['ESD-15', 'ESP32-C3', 'STM32F103C8T6', 'BLM18PG221SN1D', 'RC0603FR-0710KL']);
    // one entry per seeded table, each a first filling
    assert.deepEqual(await page.locator('.inv-activity .inv-action').allTextContents(), Array(5).fill('存入'));

    await shoot_both('home');

    // a withdraw from the first table brings its row to the top
    await api(app, 'POST', '/api/withdraw', {name: MLCC, items: [{row: 1, qty: 1}]});
    await page.reload();
    await page.locator('.inv-recent .inv-item').first().waitFor();
    assert.deepEqual(await recent(), ['GRM188R71H104KA93D', 'ESD-15', 'ESP32-C3', 'STM32F103C8T6', 'BLM18PG221SN1D']);
    assert.match(await page.locator('.inv-recent .inv-item').first().getAttribute('href'), /row=1$/);

    await page.locator('.inv-low .inv-item', {hasText: 'GRM188R71H104KA93D'}).click();
    await page.waitForURL(/#\/categories\?/);
    await page.locator('#inv-table tr.is-target').waitFor();
    assert.equal(await page.locator('#inv-table tr.is-target').count(), 1);
    assert.equal(await page.locator('#inv-table tr.is-target').getAttribute('data-row'), '1');
  });

  test('categories lead to a table whose edits are marked, guarded and kept after saving', async () => {
    // addresses the taxonomy does not know show the service's refusal
    for (const [hash, message] of [['cat=nosuch', '未知分类'], ['sub=没有这个子分类', '未知子分类']]) {
      await page.goto(`${app.base_url}/#/categories?${hash}`);
      await page.locator('.failure-card', {hasText: message}).waitFor();
      await page.locator('.toast.error', {hasText: message}).first().waitFor();
    }

    // an item without a category goes to the unclassified store, which has a page of its own
    await api(app, 'POST', '/api/import_commit', {items: [{name: 'XC6206P332MR', qty: '4', cat_key: null, subcat: ''}]});
    await page.goto(`${app.base_url}/#/categories`);
    const uncat = page.locator('.inv-cat-card[data-key="unclassified"]');
    await uncat.waitFor();
    assert.equal(await uncat.getAttribute('href'), '#/unclassified');
    assert.match(await uncat.textContent(), /未分类\s*1 条/);
    assert.match(await page.locator('.inv-cat-card[data-key="capacitor"]').textContent(), /电容\s*2 条/);
    // the same item count as the home page; the bead's second card is explained, not added in
    assert.equal(await page.locator('#inv-total').textContent(), '共 8 条');
    assert.match(await page.locator('#inv-total').getAttribute('title'), /相加为 9/);
    await shoot_both('categories');

    // a label filed under another category says so
    await page.goto(`${app.base_url}/#/categories?cat=emi`);
    await page.locator(`.inv-cat-card[data-sub="${BEAD}"] .inv-cat-note`, {hasText: '电感'}).waitFor();
    await shoot_both('category');

    await page.goto(`${app.base_url}/#/categories`);
    await page.locator('.inv-cat-card[data-key="capacitor"]').click();
    await page.locator(`.inv-cat-card[data-sub="${MLCC}"]`).click();
    await page.locator('#inv-table tbody tr').first().waitFor();
    assert.equal(await page.locator('#inv-table tbody tr').count(), 2);
    assert.equal(await cell(0, 'qty').inputValue(), '50');

    await cell(0, 'qty').fill('45');
    assert.equal(await page.locator('#inv-table td.is-changed').count(), 1);
    await page.locator('#inv-status', {hasText: '未保存'}).waitFor();

    // leaving by a link asks first; staying keeps the edit
    await page.locator('#qb-nav').getByRole('link', {name: '首页', exact: true}).click();
    await dialog().getByRole('button', {name: '留在此页'}).click();
    assert.match(page.url(), /sub=/);
    assert.equal(await cell(0, 'qty').inputValue(), '45');

    // a new row and a deleted row, then save
    await page.locator('#inv-add').click();
    const added = page.locator('#inv-table tbody tr[data-row="new"]');
    await item_cell(added.locator('td[data-key="name"]')).fill('CC0603KRX7R9BB104');
    await item_cell(added.locator('td[data-key="qty"]')).fill('100');
    await row(1).locator('.inv-row-btn').click();
    assert.equal(await page.locator('#inv-table tr.is-deleted').count(), 1);
    await shoot_both('table-unsaved');
  });

  test('a saved edit survives a reload; an invalid quantity is confirmed before it is dropped', async () => {
    await page.goto(`${app.base_url}/#/categories?sub=${encodeURIComponent(MLCC)}`);
    await cell(0, 'qty').waitFor();
    await cell(0, 'qty').fill('45');
    await page.locator('#inv-add').click();
    const added = page.locator('#inv-table tbody tr[data-row="new"]');
    await item_cell(added.locator('td[data-key="name"]')).fill('CC0603KRX7R9BB104');
    await item_cell(added.locator('td[data-key="qty"]')).fill('100');
    await row(1).locator('.inv-row-btn').click(); // delete GRM188…

    await page.locator('#inv-save').click();
    await page.locator('#inv-status.ok').waitFor();
    await page.reload();
    await cell(0, 'qty').waitFor();
    assert.deepEqual(await page.locator('#inv-table td[data-key="name"]').evaluateAll((els) =>
      els.map((el) => el.textContent)), ['CL10A106KP8NNNC', 'CC0603KRX7R9BB104']);
    assert.equal(await cell(0, 'qty').inputValue(), '45');
    assert.equal(await page.locator('#inv-table td.is-changed').count(), 0);
    const rows = await subcat_items(app, MLCC);
    assert.deepEqual(rows.map((r) => [r.name, r.qty, r.subcat]),
      [['CL10A106KP8NNNC', '45', MLCC], ['CC0603KRX7R9BB104', '100', MLCC]]);
    assert.equal(rows[0].brand, '三星', 'untouched cells are kept');

    // a quantity the store would drop: the page says so, and cancelling keeps everything
    await cell(1, 'qty').fill('十个');
    await page.locator('#inv-save').click();
    await dialog().getByRole('button', {name: '取消'}).click();
    assert.equal((await subcat_items(app, MLCC)).length, 2);
  });

  test('a save against a table changed elsewhere offers to reload, or to overwrite after a confirmation', async () => {
    await page.goto(`${app.base_url}/#/categories?sub=${encodeURIComponent(MLCC)}`);
    await cell(0, 'qty').waitFor();
    await cell(1, 'note').fill('备用');
    // another tab takes 30 of the first row while this page holds the table
    await api(app, 'POST', '/api/withdraw', {name: MLCC, items: [{row: 0, qty: 30}]});

    await page.locator('#inv-save').click();
    await dialog().getByText('其他操作').first().waitFor();
    await shoot_both('stale-save');
    await dialog().getByRole('button', {name: '重新加载'}).click();
    await page.locator('#inv-status.ok', {hasText: '已重新加载'}).waitFor();
    assert.equal(await cell(0, 'qty').inputValue(), '20', 'the withdraw is shown, not undone');
    assert.equal(await cell(1, 'note').inputValue(), '');
    assert.equal((await subcat_items(app, MLCC))[0].qty, '20');

    // the same again, but the user insists: overwrite needs a second, explicit yes
    await cell(1, 'note').fill('备用');
    await api(app, 'POST', '/api/withdraw', {name: MLCC, items: [{row: 0, qty: 5}]});
    await page.locator('#inv-save').click();
    await dialog().getByRole('button', {name: '覆盖保存…'}).click();
    await dialog().getByRole('button', {name: '取消'}).click();
    assert.equal((await subcat_items(app, MLCC))[1].note, '', 'cancelled: nothing saved');
    await page.locator('#inv-save').click();
    await dialog().getByRole('button', {name: '覆盖保存…'}).click();
    await dialog().getByRole('button', {name: '覆盖保存'}).click();
    await page.locator('#inv-status.ok', {hasText: '已覆盖保存'}).waitFor();
    const rows = await subcat_items(app, MLCC);
    assert.deepEqual([rows[0].qty, rows[1].note], ['20', '备用']);
    // saving again from the page needs no reload: the save answered the new version
    await cell(1, 'note').fill('备用2');
    await page.locator('#inv-save').click();
    await page.locator('#inv-status.ok', {hasText: '已保存'}).waitFor();
    assert.equal((await subcat_items(app, MLCC))[1].note, '备用2');
  });

  test('withdraw refuses nothing selected and a shortage with the service message, then takes and restocks', async () => {
    await page.goto(`${app.base_url}/#/categories?cat=capacitor&sub=${encodeURIComponent(MLCC)}`);
    await cell(1, 'qty').waitFor();

    await page.locator('#inv-withdraw').click();
    await page.locator('#inv-message', {hasText: '未选择要取出的元件'}).waitFor();

    await row(1).locator('.inv-check input').check();
    await page.locator('#inv-withdraw').click();
    // the browser's own check of the amount speaks Chinese
    for (const [typed, message] of [['0', '不能小于 1'], ['1.5', '请输入整数']]) {
      await dialog().locator('input[name="row_1"]').fill(typed);
      await dialog().getByRole('button', {name: '取出'}).click();
      assert.equal(await dialog().locator('input[name="row_1"]').evaluate((el) => el.validationMessage), message);
    }
    await dialog().locator('input[name="row_1"]').fill('5');
    await shoot_both('withdraw-dialog');
    await dialog().getByRole('button', {name: '取出'}).click();
    // the refusal stays in the dialog, where the amount can be corrected
    const shortage = '「GRM188R71H104KA93D」库存不足: 当前 3 件, 要取出 5 件';
    await dialog().locator('.dialog-error', {hasText: shortage}).waitFor();
    await shoot_both('withdraw-shortage');
    assert.equal(await cell(1, 'qty').inputValue(), '3');

    await dialog().locator('input[name="row_1"]').fill('2');
    await dialog().getByRole('button', {name: '取出'}).click();
    await page.locator('#inv-status.ok', {hasText: 'GRM188R71H104KA93D：3 → 1'}).waitFor();
    assert.equal(await cell(1, 'qty').inputValue(), '1');

    await row(1).locator('.inv-check input').check();
    await page.locator('#inv-restock').click();
    await dialog().locator('input[name="row_1"]').fill('9');
    await dialog().getByRole('button', {name: '入库'}).click();
    await page.waitForFunction(() =>
      document.querySelector('#inv-table tr[data-row="1"] td[data-key="qty"]')?.textContent === '10');
    assert.equal((await subcat_items(app, MLCC))[1].qty, '10');

    // an unsaved edit must be saved or discarded first: rows are addressed by saved position
    await cell(0, 'note').fill('待测');
    await row(0).locator('.inv-check input').check();
    await page.locator('#inv-withdraw').click();
    await page.locator('#inv-message', {hasText: '未保存'}).waitFor();
    assert.equal(await dialog().count(), 0);
    await page.locator('#inv-discard').click();
    await dialog().getByRole('button', {name: '放弃修改'}).click();
  });

  test('quantities as people type them become numbers in the page and are saved so', async () => {
    await page.goto(`${app.base_url}/#/categories?sub=${encodeURIComponent(MLCC)}`);
    await cell(0, 'qty').waitFor();
    const typed = async (input, text) => {
      await input.fill(text);
      await input.press('Tab');
      return input.inputValue();
    };
    assert.equal(await typed(cell(0, 'qty'), '1,000'), '1000');
    await page.locator('.toast', {hasText: '数量「1,000」已识别为 1000'}).waitFor();
    // a decimal comma is not a thousands separator: left for the user, and marked
    assert.equal(await typed(cell(1, 'qty'), '1,5'), '1,5');
    assert.equal(await page.locator('#inv-table tr[data-row="1"] td[data-key="qty"].is-invalid').count(), 1);
    assert.equal(await typed(cell(1, 'qty'), '7 pcs'), '7');
    assert.equal(await page.locator('#inv-table td.is-invalid').count(), 0);

    await page.locator('#inv-add').click();
    const added = page.locator('#inv-table tbody tr[data-row="new"]');
    await item_cell(added.locator('td[data-key="name"]')).fill('CC0603KRX7R9BB104');
    assert.equal(await typed(item_cell(added.locator('td[data-key="qty"]')), '１ ２００ 个'), '1200');
    await shoot_both('typed-quantities');

    await page.locator('#inv-save').click();
    await page.locator('#inv-status.ok').waitFor();
    assert.deepEqual((await subcat_items(app, MLCC)).map((r) => [r.name, r.qty]),
      [['CL10A106KP8NNNC', '1000'], ['GRM188R71H104KA93D', '7'], ['CC0603KRX7R9BB104', '1200']]);
  });

  test('columns fit their text, and a resized column is remembered per table', async () => {
    const head = (key) => page.locator(`#inv-table th[data-key="${key}"]`);
    const width = async (key) => Math.round((await head(key).boundingBox()).width);
    const open = async (label) => {
      await page.goto(`${app.base_url}/#/categories?sub=${encodeURIComponent(label)}`);
      await cell(0, 'qty').waitFor();
    };
    await open(MLCC);
    // the full text is a hover away wherever a cell is narrower than its text
    assert.equal(await cell(0, 'spec').getAttribute('title'), '10uF 10V X5R');
    const natural = await width('brand');

    const grip = head('brand').locator('.col-grip');
    const box = await grip.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 60, box.y + box.height / 2, {steps: 4});
    await page.mouse.up();
    const widened = await width('brand');
    assert.ok(Math.abs(widened - natural - 60) <= 2, `${natural} -> ${widened}`);

    await page.reload();
    await cell(0, 'qty').waitFor();
    assert.ok(Math.abs((await width('brand')) - widened) <= 1, 'kept after a reload');

    await open('贴片电阻');
    assert.ok(Math.abs((await width('brand')) - widened) > 20, 'another table keeps its own widths');

    await open(MLCC);
    await head('brand').locator('.col-grip').dblclick();
    assert.ok(Math.abs((await width('brand')) - natural) <= 1, 'a double click gives the fitted width back');
    await page.reload();
    await cell(0, 'qty').waitFor();
    assert.ok(Math.abs((await width('brand')) - natural) <= 1);
  });

  // At 1600 px the cards stopped at 68rem and left the right third of the window empty.
  test('the home page uses the width of a wide window and stacks in a narrow one', async () => {
    const box = (selector) => page.locator(selector).first().boundingBox();
    const cases = [
      {width: 1200, height: 780, side_by_side: false},
      {width: 1600, height: 900, side_by_side: true},
    ];
    for (const c of cases) {
      await page.setViewportSize({width: c.width, height: c.height});
      await page.goto(`${app.base_url}/#/home`);
      await page.locator('.inv-recent').waitFor();
      await page.evaluate(() => document.fonts.ready);
      const main = await page.locator('main.main').evaluate((el) => {
        const style = getComputedStyle(el);
        const r = el.getBoundingClientRect();
        return {left: r.left + parseFloat(style.paddingLeft), right: r.right - parseFloat(style.paddingRight)};
      });
      const stats = await box('.inv-stats');
      assert.ok(stats.x + stats.width >= main.right - 2,
        `${c.width} px: the cards reach the right edge (${stats.x + stats.width} of ${main.right})`);
      const chart = await box('.inv-chart');
      const lists = await box('.inv-columns');
      assert.equal(lists.y < chart.y + chart.height && lists.x > chart.x, c.side_by_side,
        `${c.width} px: the lists ${c.side_by_side ? 'beside' : 'below'} the chart`);
      await screenshot(page, `home-${c.width}x${c.height}`);
    }
  });

  test('search finds items by text and by category label, and the link opens the row', async () => {
    await page.goto(`${app.base_url}/#/search`);
    await page.locator('#inv-search').fill('grm188');
    await page.locator('#inv-search').press('Enter');
    await page.locator('.inv-results tbody tr').first().waitFor();
    assert.equal(await page.locator('.inv-results tbody tr').count(), 1);
    assert.match(page.url(), /#\/search\?q=grm188$/);

    // a category label lists every item of its subcategories
    await page.locator('#inv-search').fill('电容');
    await page.locator('#inv-search').press('Enter');
    await page.locator('.inv-search-summary', {hasText: '共找到 2 条'}).waitFor();
    await page.locator('#inv-search').fill('不存在的型号');
    await page.locator('#inv-search').press('Enter');
    await page.locator('.inv-none', {hasText: '没有找到'}).waitFor();

    await page.goto(`${app.base_url}/#/search?q=${encodeURIComponent('村田')}`);
    await page.locator('.inv-results tbody tr').nth(1).waitFor();
    await shoot_both('search');

    await page.locator('.inv-result-link', {hasText: 'GRM188R71H104KA93D'}).click();
    await page.waitForURL(/#\/categories\?/);
    await page.locator('#inv-table tr.is-target').waitFor();
    assert.equal(await page.locator('#inv-table tr.is-target').getAttribute('data-row'), '1');
    assert.equal(await item_cell(page.locator('#inv-table tr.is-target td[data-key="name"]')).inputValue(),
      'GRM188R71H104KA93D');
  });

  // Values are typed as people say them, not as the stock spells them; a package narrows them.
  test('search finds engineering values as typed, narrowed by a package', async () => {
    const cases = [
      {query: '10kΩ 0603', names: ['RC0603FR-0710KL']},
      {query: '10K', names: ['RC0603FR-0710KL']},
      {query: '0.1uF', names: ['GRM188R71H104KA93D']},
      {query: '100nF 0603', names: ['GRM188R71H104KA93D']},
      {query: '10uf', names: ['CL10A106KP8NNNC']},
      {query: '10kΩ 0805', names: []},
      {query: '4k7', names: []},
    ];
    await page.goto(`${app.base_url}/#/search`);
    for (const c of cases) {
      await page.locator('#inv-search').fill(c.query);
      await page.locator('#inv-search').press('Enter');
      if (!c.names.length) {
        await page.locator('.inv-none', {hasText: `没有找到与「${c.query}」相关的物料`}).waitFor();
        continue;
      }
      // the links of this query's answer, not of the one before
      const shown = () => page.locator('.inv-result-link').allTextContents();
      await page.waitForFunction((names) => JSON.stringify(
        [...document.querySelectorAll('.inv-result-link')].map((a) => a.textContent)) === JSON.stringify(names),
      c.names, {timeout: 5000}).catch(async () => assert.deepEqual(await shown(), c.names, c.query));
      assert.match(await page.locator('.inv-search-summary').textContent(), new RegExp(`共找到 ${c.names.length} 条`));
      if (c.query === '10kΩ 0603') await shoot_both('search-value');
    }
  });
});

// A table far longer than the window: the page builds only the rows in view, yet edits, deletions,
// the filter, the selection and the save reach every row, built or not.
describe('a long table', () => {
  let app;
  let page;
  const LABEL = '贴片电阻';
  const ROWS = 3000;
  // row i: name R0603-<i>, quantity i + 1, location by hundreds; row 2888 alone carries a note
  const long_row = (i) => item(`R0603-${String(i).padStart(4, '0')}`, String(i + 1),
    {brand: '国巨', package: '0603', location: `B-${Math.floor(i / 100)}`, subcat: LABEL,
      note: i === 2888 ? '待复检' : ''});

  fresh_app_per_test((s) => ({app, page} = s), {
    setup: (a) => api(a, 'POST', '/api/save', {name: LABEL, items: Array.from({length: ROWS}, (_, i) => long_row(i))}),
  });

  const row = (n) => page.locator(`#inv-table tbody tr[data-row="${n}"]`);
  const cell = (n, key) => item_cell(row(n).locator(`td[data-key="${key}"]`));
  const built = () => page.locator('#inv-table tbody tr').count();
  const in_view = (n) => row(n).evaluate((tr) => {
    const frame = tr.closest('.inv-table-wrap').getBoundingClientRect();
    const box = tr.getBoundingClientRect();
    return box.top >= frame.top && box.bottom <= frame.bottom;
  });

  test('rows far below the first screen are edited, filtered, selected and saved', async () => {
    await page.goto(`${app.base_url}/#/categories?sub=${encodeURIComponent(LABEL)}&row=2500`);
    await page.locator('#inv-table tr.is-target').waitFor();
    assert.equal(await page.locator('#inv-count').textContent(), '3000 行');
    assert.ok((await built()) < 200, `only rows near the view are built, not ${await built()}`);
    assert.equal(await page.locator('#inv-table tr.is-target').getAttribute('data-row'), '2500');
    assert.ok(await in_view(2500), 'the linked row is scrolled into the frame');

    // a typed quantity is read as a number; Enter moves down the column
    await cell(2500, 'qty').fill('1,200');
    await cell(2500, 'qty').press('Enter');
    assert.equal(await cell(2500, 'qty').inputValue(), '1200');
    assert.equal(await page.evaluate(() => document.activeElement.closest('tr').dataset.row), '2501');
    await page.keyboard.press('End');
    await page.keyboard.type('7');
    assert.equal(await cell(2501, 'qty').inputValue(), '25027');

    // the last row, reached by scrolling the frame to its end
    await page.locator('.inv-table-wrap').evaluate((wrap) => {
      wrap.scrollTop = wrap.scrollHeight;
    });
    await row(2999).waitFor();
    assert.ok(await in_view(2999));
    await cell(2999, 'location').fill('C-1');
    // a row scrolled away keeps its edit in the data and shows it again when it comes back
    await page.locator('.inv-table-wrap').evaluate((wrap) => {
      wrap.scrollTop = 0;
    });
    await row(0).waitFor();
    await row(2999).waitFor({state: 'detached'});
    assert.ok((await built()) < 200);

    // the filter reaches unbuilt rows; no match says so and counts what is shown
    const filter = page.locator('.inv-filter');
    await filter.fill('待复检');
    await row(2888).waitFor();
    assert.equal(await built(), 1);
    assert.equal(await page.locator('#inv-count').textContent(), '显示 1 / 3000 行');
    await cell(2888, 'note').fill('已复检');
    await row(2888).locator('.inv-check input').check();
    await filter.fill('R0603-2990');
    await row(2990).locator('.inv-row-btn').click(); // marked for deletion
    await filter.fill('没有这个型号');
    await page.locator('#inv-no-match', {hasText: '没有匹配的行'}).waitFor();
    assert.equal(await page.locator('#inv-count').textContent(), '显示 0 / 2999 行');
    await shoot_long('no-match');
    await filter.fill('');
    assert.equal(await page.locator('#inv-no-match').isVisible(), false);
    assert.equal(await page.locator('#inv-count').textContent(), '2999 行');
    assert.equal(await page.locator('.inv-selection').textContent(), '已选 1 行');

    // every edit counts, built or not: two quantities, a location, a note and a deletion
    await page.locator('#inv-status', {hasText: '有 5 处未保存的修改'}).waitFor();
    // leaving asks first, whichever rows hold the edits
    await page.locator('#qb-nav').getByRole('link', {name: '首页', exact: true}).click();
    await page.locator('dialog.qb-dialog').getByRole('button', {name: '留在此页'}).click();

    // withdrawing the far row it picked is refused until the edits are saved
    await page.locator('#inv-withdraw').click();
    await page.locator('#inv-message', {hasText: '未保存'}).waitFor();

    await page.locator('#inv-save').click();
    await page.locator('#inv-status.ok', {hasText: '已保存 2999 条'}).waitFor();
    const rows = await subcat_items(app, LABEL);
    assert.equal(rows.length, 2999);
    assert.deepEqual([rows[2500].qty, rows[2501].qty], ['1200', '25027']);
    assert.equal(rows[2888].note, '已复检');
    assert.equal(rows[2990].name, 'R0603-2991', 'row 2990 is gone and the rows after it moved up');
    assert.equal(rows[2998].location, 'C-1');
    assert.deepEqual([rows[0].name, rows[0].qty, rows[1500].qty], ['R0603-0000', '1', '1501'], 'the rest as they were');
  });

  // What the user sees in the window, the filter with no match in the middle of a long table.
  async function shoot_long(name) {
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, `inventory-long-${name}`);
  }
});
