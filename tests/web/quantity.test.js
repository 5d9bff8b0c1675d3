// The page's one quantity module: the rule it checks before a save or an import is the service's
// (whole, 0 to 10^12, no exponent), and counts show as the numbers they are, never as 1e+23.

import assert from 'node:assert/strict';
import {test} from 'node:test';
import {check_quantity, format_count, is_positive_quantity, plain_count, qty_value, qty_whole} from '../../resources/static/js/quantity.js';

test('a quantity to be written is a whole number from 0 to the limit', () => {
  const cases = [
    ['12', 12], [' 7 ', 7], ['１２', 12], ['١٢', 12], ['1_000', 1000], ['12.0', 12], ['+3', 3], ['0', 0],
    [12, 12], ['1000000000000', 1e12], ['0000000000000012', 12],
    ['1e3', '不能用科学计数法书写'], ['1E30', '不能用科学计数法书写'],
    ['2.5', '必须是整数'], [1.5, '必须是整数'],
    ['-3', '不能小于 0'], [-100000, '不能小于 0'],
    ['1000000000001', '超过上限 1000000000000'], ['99999999999999999999999', '超过上限 1000000000000'],
    [1e30, '超过上限 1000000000000'],
    ['abc', '不是数字'], ['10个', '不是数字'], ['1,000', '不是数字'], ['1__0', '不是数字'],
  ];
  for (const [input, want] of cases) {
    const got = check_quantity(input);
    if (typeof want === 'number') assert.deepEqual(got, {value: want}, JSON.stringify(input));
    else assert.deepEqual(got, {problem: want}, JSON.stringify(input));
  }
  for (const blank of ['', '  ', null, undefined]) assert.deepEqual(check_quantity(blank), {empty: true});
  assert.equal(is_positive_quantity('0'), false);
  assert.equal(is_positive_quantity('5'), true);
  assert.equal(is_positive_quantity('2.5'), false);
});

test('stored cells read leniently, as older versions wrote them', () => {
  assert.equal(qty_value('2.5'), 2.5);
  assert.equal(qty_value('1e3'), 1000);
  assert.equal(qty_whole('7.9'), 7);
  assert.equal(qty_whole('abc'), 0);
});

test('counts show every digit, never in exponent form', () => {
  assert.equal(format_count(1550), '1,550');
  assert.equal(format_count(9007199254740991), '9,007,199,254,740,991');
  assert.equal(format_count('99999999999999999999999'), '99,999,999,999,999,999,999,999');
  assert.doesNotMatch(format_count(1e23), /e/);
  assert.equal(plain_count(-3), '-3');
  assert.doesNotMatch(plain_count(1e23), /e/);
});
