// Stock quantities as the service reads and writes them. One grammar: optional sign, decimal
// digits of any script (full-width １２ too) with single underscores between digits, optional
// fraction and exponent, white space around trimmed. Stored cells read leniently (an older
// version may have written 2.5); a quantity to be written is a whole number from 0 to
// QTY_LIMIT without exponent, as the service checks it.

export const QTY_LIMIT = 1_000_000_000_000;

// Decimal digits come in runs of ten starting at zero, so a digit's value is its place in its run.
function digit_value(cp) {
  let offset = 0;
  while (/\p{Nd}/u.test(String.fromCodePoint(cp - offset - 1))) offset += 1;
  return offset % 10;
}

function fold_digits(text) {
  return text.replace(/\p{Nd}/gu, (d) => {
    const cp = d.codePointAt(0);
    return cp < 0x80 ? d : String(digit_value(cp));
  });
}

const DIGITS = '\\d+(?:_\\d+)*';
const NUMBER = new RegExp(`^([+-]?)(${DIGITS})?(?:\\.(${DIGITS})?)?(?:[eE]([+-]?${DIGITS}))?$`);

// The parts of a quantity text, or null when it is no number.
function split(cell) {
  if (cell === null || cell === undefined || typeof cell === 'boolean') return null;
  const m = NUMBER.exec(fold_digits(String(cell).trim()));
  if (!m || (m[2] === undefined && m[3] === undefined)) return null;
  const plain = (s) => (s || '').replace(/_/g, '');
  return {negative: m[1] === '-', int: plain(m[2]), frac: plain(m[3]), exp: m[4] === undefined ? null : plain(m[4])};
}

// A cell as a number, or NaN when it is not one.
export function qty_value(cell) {
  if (typeof cell === 'number') return cell;
  const p = split(cell);
  if (!p) return NaN;
  const value = Number(`${p.int || '0'}.${p.frac || '0'}${p.exp === null ? '' : `e${p.exp}`}`);
  return p.negative ? -value : value;
}

// Whole stock count of a cell as withdraw and the ledger read it: cut toward zero, 0 if unreadable.
export function qty_whole(cell) {
  const value = qty_value(cell);
  return Number.isFinite(value) ? Math.trunc(value) : 0;
}

// The rule for a quantity to be written: {value} when it holds, {empty: true} for a blank cell,
// else {problem} with the reason in the service's words.
export function check_quantity(cell) {
  if (cell === null || cell === undefined || String(cell).trim() === '') return {empty: true};
  if (typeof cell === 'number') {
    if (!Number.isFinite(cell)) return {problem: cell > 0 ? `超过上限 ${QTY_LIMIT}` : '不是数字'};
    if (cell < 0) return {problem: '不能小于 0'};
    if (cell > QTY_LIMIT) return {problem: `超过上限 ${QTY_LIMIT}`};
    if (!Number.isInteger(cell)) return {problem: '必须是整数'};
    return {value: cell};
  }
  const p = split(cell);
  if (!p) return {problem: '不是数字'};
  if (p.exp !== null) return {problem: '不能用科学计数法书写'};
  if (/[^0]/.test(p.frac)) return {problem: '必须是整数'};
  const digits = p.int.replace(/^0+/, '');
  if (p.negative && digits) return {problem: '不能小于 0'};
  if (digits.length > 13 || Number(digits || '0') > QTY_LIMIT) return {problem: `超过上限 ${QTY_LIMIT}`};
  return {value: Number(digits || '0')};
}

// A quantity the import accepts: a whole number from 1 to the limit.
export function is_positive_quantity(text) {
  return check_quantity(text).value > 0;
}

// A stored cell the tables keep: any positive finite number (a fraction an older version wrote
// included). Rows without one are left out when a table is written.
export function is_positive_stored(cell) {
  const value = qty_value(cell);
  return Number.isFinite(value) && value > 0;
}

// A count with thousands separators, the number it is: never in exponent form.
export function format_count(value) {
  if (typeof value === 'string' && /^-?\d+$/.test(value.trim())) {
    return BigInt(value.trim()).toLocaleString('zh-CN');
  }
  const number = Number(value);
  if (!Number.isFinite(number)) return value === null || value === undefined ? '' : String(value);
  if (Number.isInteger(number) && !Number.isSafeInteger(number)) {
    return BigInt(number).toLocaleString('zh-CN');
  }
  return number.toLocaleString('zh-CN', {maximumFractionDigits: 6});
}

// A count as plain digits, the number it is: never in exponent form.
export function plain_count(value) {
  const number = Number(value);
  if (Number.isInteger(number) && !Number.isSafeInteger(number)) return BigInt(number).toString();
  return value === null || value === undefined ? '' : String(value);
}
