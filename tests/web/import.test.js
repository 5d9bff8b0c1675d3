// The import page against the real server: pasted lines and an uploaded workbook go through the
// rule parser, the review table and the commit, and end up in the tables the summary links to.
// Expected fields are worked out by hand from the parsing rules, not taken from a run.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {api, fresh_app_per_test, screenshot, subcat_items} from './harness.js';
import {xlsx_workbook} from './workbook.js';

const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

// ---- helpers over the page and the API ----

async function unclassified_items(app) {
  return (await api(app, 'GET', '/api/unclassified')).items;
}

// The fields of a stored row that an import sets, with the quantity as text.
const stored = (row) => ({
  name: row.name,
  brand: row.brand,
  package: row.package,
  qty: String(row.qty),
  spec: row.spec,
});

// What a review row shows: the five text inputs and the two selects.
async function review_rows(page) {
  return page.locator('tbody.imp-item').evaluateAll((bodies) =>
    bodies.map((body) => {
      const out = {};
      for (const input of body.querySelectorAll('input[data-field]')) out[input.dataset.field] = input.value;
      out.cat_key = body.querySelector('select.imp-cat').value;
      out.subcat = body.querySelector('select.imp-sub').value;
      out.flagged = body.classList.contains('is-flagged');
      return out;
    }));
}

// The summary as {label: [count text, link]}.
async function summary(page) {
  await page.locator('#imp-summary').waitFor();
  const entries = await page.locator('#imp-summary .imp-where li').evaluateAll((items) =>
    items.map((li) => [li.querySelector('a').textContent,
      [li.querySelector('.imp-where-count').textContent, li.querySelector('a').getAttribute('href')]]));
  return Object.fromEntries(entries);
}

// A table link that opens the rows holding the written items (0-based, as in the workbook).
const table_href = (cat, sub, rows) => `#/categories?${new URLSearchParams({cat, sub, rows})}`;

describe('import page', () => {
  let app;
  let page;

  fresh_app_per_test((s) => ({app, page} = s));

  async function open_import() {
    await page.goto(`${app.base_url}/#/import`);
    await page.locator('#imp-text').waitFor();
  }

  async function parse_text(lines) {
    await page.locator('#imp-text').fill(lines.join('\n'));
    await page.getByRole('button', {name: '解析文本'}).click();
    await page.locator('#imp-review').waitFor();
  }

  const row = (n) => page.locator('tbody.imp-item').nth(n);

  test('pasted lines are parsed, edited, trimmed and filed into their tables', async () => {
    await open_import();
    await parse_text([
      '10 0603 100nF 50V X7R 贴片电容',
      '100 0805 10K 1% 厚声 电阻',
      '10 STM32F103C8T6 LQFP48',
      '10 0603 NC',
      '3 0805 1uF',
    ]);

    // The leading number is the quantity; a value with F makes a ceramic capacitor and leaves its
    // voltage and dielectric in the spec; "10K" without Ω is no resistance value, so 电阻 decides;
    // "ST" inside the model is no brand (brand aliases are words); the NC line is skipped and counted.
    assert.deepEqual(await review_rows(page), [
      {name: '100nF', brand: '', package: '0603', qty: '10', spec: '50V X7R 贴片',
        cat_key: 'capacitor', subcat: '贴片电容(MLCC)', flagged: false},
      {name: '10K', brand: '厚声(UniOhm)', package: '0805', qty: '100', spec: '1%',
        cat_key: 'resistor', subcat: '贴片电阻', flagged: false},
      {name: 'STM32F103C8T6', brand: '', package: 'LQFP-48', qty: '10', spec: '',
        cat_key: 'mcu', subcat: '单片机(MCU / MPU / SOC)', flagged: false},
      {name: '1uF', brand: '', package: '0805', qty: '3', spec: '',
        cat_key: 'capacitor', subcat: '贴片电容(MLCC)', flagged: false},
    ]);
    assert.match(await page.locator('#imp-dropped').textContent(), /已跳过 1 条/);
    assert.match(await row(1).locator('.imp-raw').textContent(), /0805 10K 1% 厚声 电阻/);

    await row(2).locator('input[data-field="qty"]').fill('5');
    await row(3).getByRole('button', {name: '移除此项'}).click();
    assert.equal(await page.locator('tbody.imp-item').count(), 3);
    await screenshot(page, 'import-review-light');

    await page.getByRole('button', {name: '写入库存'}).click();
    assert.deepEqual(await summary(page), {
      '贴片电容(MLCC)': ['1 项', table_href('capacitor', '贴片电容(MLCC)', '0')],
      '贴片电阻': ['1 项', table_href('resistor', '贴片电阻', '0')],
      '单片机(MCU / MPU / SOC)': ['1 项', table_href('mcu', '单片机(MCU / MPU / SOC)', '0')],
    });
    await screenshot(page, 'import-summary-light');

    assert.deepEqual((await subcat_items(app, '贴片电容(MLCC)')).map(stored),
      [{name: '100nF', brand: '', package: '0603', qty: '10', spec: '50V X7R 贴片'}]);
    assert.deepEqual((await subcat_items(app, '贴片电阻')).map(stored),
      [{name: '10K', brand: '厚声(UniOhm)', package: '0805', qty: '100', spec: '1%'}]);
    assert.deepEqual((await subcat_items(app, '单片机(MCU / MPU / SOC)')).map(stored),
      [{name: 'STM32F103C8T6', brand: '', package: 'LQFP-48', qty: '5', spec: ''}]);
    assert.equal(await page.locator('#imp-text').inputValue(), '', 'a written text is not offered again');
  });

  // The picker offered .txt/.xlsx/.xls only, though a CSV (as EDA tools export a BOM) imports.
  test('the file picker offers CSV, and a BOM exported as CSV is read by its columns', async () => {
    await open_import();
    const accepted = (await page.locator('#imp-file').getAttribute('accept')).split(',');
    for (const type of ['.csv', '.txt', '.xlsx', '.xls']) assert.ok(accepted.includes(type), type);
    assert.match(await page.locator('.imp-drop .hint').textContent(), /\.csv/);
    const csv = [
      '"Reference","Value","Footprint","Qty"',
      '"R1,R2,R5","4K7","Resistor_SMD:R_0603_1608Metric","3"',
      '"C1,C2","100nF","Capacitor_SMD:C_0402_1005Metric","2"',
      '"U1","STM32F103C8T6","Package_QFP:LQFP-48_7x7mm_P0.5mm","1"',
    ].join('\r\n');
    await page.locator('#imp-file').setInputFiles({name: 'bom.csv', mimeType: 'text/csv', buffer: Buffer.from(csv)});
    await page.getByRole('button', {name: '解析文件'}).click();
    await page.locator('#imp-review').waitFor();
    assert.deepEqual((await review_rows(page)).map((r) => [r.name, r.qty]),
      [['4.7kΩ', '3'], ['100nF', '2'], ['STM32F103C8T6', '1']]);
  });

  test('an uploaded order workbook is read by its header and filed, unknown parts to 未分类', async () => {
    const file = xlsx_workbook('订单', [
      ['商品型号', '品牌', '封装', '订购数量', '商品名称'],
      ['CL10A106KP8NNNC', '三星', '0603', 200, '贴片电容 10uF 10V X5R'],
      ['0603WAF1002T5E', '厚声', '0603', 500, '贴片电阻 10kΩ ±1% 1/10W'],
      ['XYZ123', '', '', 3, '神秘零件'],
    ]);
    await open_import();
    await page.locator('#imp-file').setInputFiles({name: '订单.xlsx', mimeType: XLSX_TYPE, buffer: file});
    assert.equal(await page.locator('.imp-file-name').textContent(), '订单.xlsx');
    await page.getByRole('button', {name: '解析文件'}).click();
    await page.locator('#imp-review').waitFor();

    // Makers are written as the brand table spells them; passives take their value from the
    // description and keep the model in front of it there, other parts are named by it;
    // 贴片电阻 is a taxonomy label in the text, the capacitor is found by its value, and a row
    // that names nothing known has no category.
    assert.deepEqual(await review_rows(page), [
      {name: '10uF', brand: '三星(Samsung)', package: '0603', qty: '200', spec: 'CL10A106KP8NNNC 贴片电容 10uF 10V X5R',
        cat_key: 'capacitor', subcat: '贴片电容(MLCC)', flagged: false},
      {name: '10kΩ', brand: '厚声(UniOhm)', package: '0603', qty: '500', spec: '0603WAF1002T5E 贴片电阻 10kΩ ±1% 1/10W',
        cat_key: 'resistor', subcat: '贴片电阻', flagged: false},
      {name: 'XYZ123', brand: '', package: '', qty: '3', spec: '神秘零件',
        cat_key: '', subcat: '', flagged: false},
    ]);

    await page.getByRole('button', {name: '写入库存'}).click();
    assert.deepEqual(await summary(page), {
      '贴片电容(MLCC)': ['1 项', table_href('capacitor', '贴片电容(MLCC)', '0')],
      '贴片电阻': ['1 项', table_href('resistor', '贴片电阻', '0')],
      '未分类': ['1 项', '#/unclassified?rows=0'],
    });

    assert.deepEqual((await subcat_items(app, '贴片电容(MLCC)')).map(stored), [
      {name: '10uF', brand: '三星(Samsung)', package: '0603', qty: '200', spec: 'CL10A106KP8NNNC 贴片电容 10uF 10V X5R'}]);
    assert.deepEqual((await subcat_items(app, '贴片电阻')).map(stored), [
      {name: '10kΩ', brand: '厚声(UniOhm)', package: '0603', qty: '500', spec: '0603WAF1002T5E 贴片电阻 10kΩ ±1% 1/10W'}]);
    const uncat = await unclassified_items(app);
    assert.deepEqual(uncat.map((item) => [item.name, String(item.qty)]), [['XYZ123', '3']]);
  });

  test('an unknown subcategory holds the commit until it is replaced or sent to 未分类', async () => {
    await open_import();
    // CBB with a capacitance and 升压 are both filed by the rules under labels the taxonomy lacks;
    // WiFi's label WiFi模块 is filed under iot_module, the category that lists it.
    await parse_text(['5 CBB 0.1uF 400V', '2 升压 MT3608 SOT23-6', '1 WiFi ESP8266']);
    const commit = page.getByRole('button', {name: '写入库存'});

    const rows = await review_rows(page);
    assert.deepEqual(rows.map((r) => [r.name, r.cat_key, r.subcat, r.flagged]), [
      ['0.1uF', 'capacitor', 'CBB电容', true],
      ['MT3608', 'power_mgmt', '升压芯片', true],
      ['ESP8266', 'iot_module', 'WiFi模块', false],
    ]);
    assert.ok(await commit.isDisabled());
    assert.match(await row(0).locator('.imp-problem').textContent(), /CBB电容/);

    await page.evaluate(async () => {
      document.documentElement.dataset.theme = 'dark';
      // let the colour transitions finish so the capture shows the dark theme, not a blend
      await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished));
    });
    await screenshot(page, 'import-flagged-dark');

    await row(0).locator('select.imp-sub').selectOption('聚丙烯膜电容(CBB)');
    assert.equal(await row(0).evaluate((el) => el.classList.contains('is-flagged')), false);
    assert.ok(await commit.isDisabled(), 'the second row is still unresolved');

    await row(1).locator('select.imp-cat').selectOption('');
    assert.ok(await row(1).locator('select.imp-sub').isDisabled());

    // A quantity the store would silently drop also holds the commit.
    await row(1).locator('input[data-field="qty"]').fill('0');
    assert.ok(await commit.isDisabled());
    assert.match(await row(1).locator('.imp-problem').textContent(), /数量必须是正数/);
    await row(1).locator('input[data-field="qty"]').fill('2');
    assert.ok(await commit.isEnabled());

    await commit.click();
    assert.deepEqual(await summary(page), {
      '聚丙烯膜电容(CBB)': ['1 项', table_href('capacitor', '聚丙烯膜电容(CBB)', '0')],
      '未分类': ['1 项', '#/unclassified?rows=0'],
      'WiFi模块': ['1 项', table_href('iot_module', 'WiFi模块', '0')],
    });
    await screenshot(page, 'import-summary-dark');

    assert.deepEqual((await subcat_items(app, '聚丙烯膜电容(CBB)')).map(stored),
      [{name: '0.1uF', brand: '', package: '', qty: '5', spec: '400V'}]);
    assert.deepEqual((await subcat_items(app, 'WiFi模块')).map(stored),
      [{name: 'ESP8266', brand: '', package: '', qty: '1', spec: ''}]);
    const uncat = await unclassified_items(app);
    assert.deepEqual(uncat.map((item) => [item.name, item.package, String(item.qty), item.raw]),
      [['MT3608', 'SOT-23-6', '2', '升压 MT3608 SOT23-6']]);
    assert.equal(await page.locator('.toast.error').count(), 0);

    // the summary's link to 未分类 points at the row the commit put there
    await page.locator('#imp-summary .imp-where li.uncat a').click();
    await page.locator('#uncat tr.is-target').waitFor();
    assert.deepEqual(await page.locator('#uncat tr.is-target').evaluateAll((rows) =>
      rows.map((r) => r.dataset.index)), ['0']);
  });

  test('a guessed quantity and a look-alike of a stocked row are pointed out; the summary opens the new rows', async () => {
    const MLCC = '贴片电容(MLCC)';
    await api(app, 'POST', '/api/save', {name: MLCC, items: [
      {name: '10uF', brand: '三星', package: '0805', qty: '50', subcat: MLCC, spec: '25V X5R'},
      {name: '100nF', brand: '三星(Samsung)', package: '0603', qty: '20', subcat: MLCC, spec: '50V X7R ±10%'},
    ]});

    await open_import();
    // no number in front of the first line: the parser's 10 is only a default
    await parse_text(['100nF 0603 50V X7R 贴片电容', '20 0805 1uF 贴片电容']);
    const guess = (n) => row(n).locator('.imp-guess');
    assert.equal(await row(0).locator('input[data-field="qty"]').inputValue(), '10');
    assert.ok(await guess(0).isVisible());
    assert.equal(await guess(0).textContent(), '未识别数量');
    assert.ok(await row(0).locator('input[data-field="qty"].is-guess').count());
    assert.equal(await guess(1).isVisible(), false);

    // same name and package as stocked row 2, other brand and spec: it would become a second row
    await row(0).locator('.imp-alike:not([hidden])').waitFor();
    assert.match(await row(0).locator('.imp-alike').textContent(),
      /与库存「贴片电容\(MLCC\)」第 2 行相似：100nF · 三星\(Samsung\) · 0603 · 50V X7R ±10%（品牌、规格不同/);
    // nothing like the second line is stocked
    assert.equal(await row(1).locator('.imp-alike').isVisible(), false);
    await screenshot(page, 'import-guess-light');

    // looked at and typed as people type it: no longer a guess
    await row(0).locator('input[data-field="qty"]').fill('1,000');
    await row(0).locator('input[data-field="qty"]').press('Tab');
    assert.equal(await row(0).locator('input[data-field="qty"]').inputValue(), '1000');
    assert.equal(await guess(0).isVisible(), false);

    await page.getByRole('button', {name: '写入库存'}).click();
    // both are new rows, appended after the two stocked ones
    assert.deepEqual(await summary(page), {[MLCC]: ['2 项', table_href('capacitor', MLCC, '2,3')]});
    await page.locator('#imp-summary .imp-where a').click();
    await page.locator('#inv-table tr.is-target').first().waitFor();
    assert.deepEqual(await page.locator('#inv-table tr.is-target').evaluateAll((rows) =>
      rows.map((r) => r.dataset.row)), ['2', '3']);
    assert.deepEqual((await subcat_items(app, MLCC)).map((r) => [r.name, String(r.qty)]),
      [['10uF', '50'], ['100nF', '20'], ['100nF', '1000'], ['1uF', '20']]);
  });

  test('lines that give no item are listed under the review with the reason and can be added as they stand', async () => {
    await open_import();
    await parse_text([
      '序号 型号 封装 数量',
      '100 0603 100nF 50V X7R',
      'LED 0805 红色 发光二极管 200个',
      '10 0603 NC',
      '合计 110',
    ]);
    assert.equal(await page.locator('tbody.imp-item').count(), 1);
    const unread = page.locator('#imp-unread');
    const listed = () => unread.locator('li').evaluateAll((items) => items.map((li) =>
      [li.querySelector('.imp-unread-text').textContent, li.querySelector('.imp-unread-reason').textContent]));
    // the header, the LED line without a part number, the not-fitted line and the total, in order
    assert.deepEqual(await listed(), [
      ['序号 型号 封装 数量', '表头或合计行'],
      ['LED 0805 红色 发光二极管 200个', '没有型号或数值'],
      ['10 0603 NC', '标记为不贴装'],
      ['合计 110', '表头或合计行'],
    ]);
    assert.match(await unread.locator('h3').textContent(), /4 行/);
    // the list sits below the review table, above the commit bar
    const below = await page.evaluate(async () => {
      // scrolled to the end, where the sticky commit bar rests in its own place
      document.scrollingElement.scrollTo({top: document.scrollingElement.scrollHeight, behavior: 'instant'});
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const table = document.querySelector('#imp-review .imp-table').getBoundingClientRect();
      const list = document.querySelector('#imp-unread').getBoundingClientRect();
      const bar = document.querySelector('#imp-review .imp-commit-bar').getBoundingClientRect();
      return table.bottom <= list.top && list.bottom <= bar.top;
    });
    assert.ok(below, 'the list is between the table and the commit bar');
    await screenshot(page, 'import-unread-light');

    await unread.locator('li').nth(1).getByRole('button', {name: '按原文添加'}).click();
    assert.equal(await page.locator('tbody.imp-item').count(), 2);
    const added = (await review_rows(page))[1];
    assert.equal(added.name, 'LED 0805 红色 发光二极管 200个');
    assert.equal(added.qty, '10');
    assert.equal(added.cat_key, '');
    assert.ok(await row(1).locator('.imp-guess').isVisible(), 'its quantity is only a default');
    assert.match(await unread.locator('h3').textContent(), /3 行/);
    assert.equal(await unread.locator('li').count(), 3);

    // written as it stands, without a category: to 未分类
    await row(1).locator('input[data-field="qty"]').fill('200');
    await page.getByRole('button', {name: '写入库存'}).click();
    await page.locator('#imp-summary').waitFor();
    assert.deepEqual((await unclassified_items(app)).map((it) => [it.name, String(it.qty)]),
      [['LED 0805 红色 发光二极管 200个', '200']]);
  });

  test('refusals of the parser are shown in its own words and leave no review', async () => {
    await open_import();
    await page.locator('#imp-file').setInputFiles({name: 'broken.xlsx', mimeType: XLSX_TYPE,
      buffer: Buffer.from('not a workbook')});
    await page.getByRole('button', {name: '解析文件'}).click();
    await page.locator('.toast.error', {
      hasText: '该 .xlsx 文件内容不完整或并非真正的 Excel 文件。请用 Excel/WPS 打开并“另存为”新的 .xlsx 后重试。',
    }).waitFor();

    await page.locator('#imp-text').fill('   ');
    await page.getByRole('button', {name: '解析文本'}).click();
    await page.locator('.toast.error', {hasText: '内容为空'}).waitFor();
    assert.equal(await page.locator('#imp-review').count(), 0);
  });
});
