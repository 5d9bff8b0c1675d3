// Applies the look settings (theme, background, opacities, font) to the whole page.
// The values come from GET /api/settings; out-of-range values are shown clamped, since the store
// itself accepts anything and only the settings endpoint enforces the ranges.

import {data_url} from './api.js';

export const THEMES = [
  {value: 'light-blue', label: '浅蓝', swatch: 'linear-gradient(135deg, #eaf1fb 50%, #2f7bf5 50%)'},
  {value: 'dark', label: '深色', swatch: 'linear-gradient(135deg, #101214 50%, #5c9dff 50%)'},
  {value: 'green', label: '青绿', swatch: 'linear-gradient(135deg, #e9f4ee 50%, #1f9d61 50%)'},
  {value: 'orange', label: '暖橙', swatch: 'linear-gradient(135deg, #fbf1e7 50%, #e0731f 50%)'},
  {value: 'purple', label: '雅紫', swatch: 'linear-gradient(135deg, #f0ecfa 50%, #7447e8 50%)'},
];

export const BG_FILLS = [
  {value: 'cover', label: '填充（裁切铺满）'},
  {value: 'contain', label: '适应（完整显示）'},
  {value: 'stretch', label: '拉伸'},
  {value: 'repeat', label: '平铺'},
  {value: 'original', label: '原始大小（居中）'},
];

export const FONT_FAMILIES = [
  {value: 'system', label: '系统默认'},
  {value: 'microsoft', label: '微软雅黑'},
  {value: 'segoe', label: 'Segoe UI'},
  {value: 'mono', label: '等宽字体'},
];

// Numeric look settings: key, label, range, default.
export const LOOK_NUMBERS = [
  {key: 'bg_brightness', label: '背景亮度', min: 0, max: 200, def: 100},
  {key: 'bg_opacity', label: '背景不透明度', min: 0, max: 200, def: 100},
  {key: 'card_opacity', label: '卡片不透明度', min: 0, max: 200, def: 100},
  {key: 'font_size', label: '字体大小', min: 80, max: 130, def: 100},
  {key: 'dark_strength', label: '深色强度', min: 0, max: 100, def: 72},
];

const FILL_STYLE = {
  cover: {size: 'cover', repeat: 'no-repeat'},
  contain: {size: 'contain', repeat: 'no-repeat'},
  stretch: {size: '100% 100%', repeat: 'no-repeat'},
  repeat: {size: 'auto', repeat: 'repeat'},
  original: {size: 'auto', repeat: 'no-repeat'},
};

export function look_number(settings, key) {
  const spec = LOOK_NUMBERS.find((n) => n.key === key);
  const value = Number(settings?.[key]);
  if (!Number.isFinite(value)) return spec.def;
  return Math.min(spec.max, Math.max(spec.min, Math.trunc(value)));
}

export function apply_look(settings) {
  const s = settings || {};
  const root = document.documentElement;
  const theme = typeof s.theme === 'string' && s.theme ? s.theme : 'light-blue';
  const font = FONT_FAMILIES.some((f) => f.value === s.font_family) ? s.font_family : 'system';
  const font_scale = look_number(s, 'font_size') / 100;
  const dk = look_number(s, 'dark_strength') / 100;
  root.dataset.theme = theme;
  root.dataset.font = font;
  root.style.setProperty('--font-scale', String(font_scale));
  root.style.setProperty('--dk', String(dk));
  // Above 100 the opacities cannot grow further; the range stays for the stored value only.
  root.style.setProperty('--card-alpha', String(Math.min(1, look_number(s, 'card_opacity') / 100)));

  const layer = document.getElementById('qb-bg');
  if (layer) {
    const background = typeof s.background === 'string' ? s.background.trim() : '';
    if (background) {
      const fill = FILL_STYLE[s.bg_fill] || FILL_STYLE.cover;
      layer.style.backgroundImage = `url("${data_url(background)}")`;
      layer.style.backgroundSize = fill.size;
      layer.style.backgroundRepeat = fill.repeat;
      layer.style.filter = `brightness(${look_number(s, 'bg_brightness')}%)`;
      layer.style.opacity = String(Math.min(1, look_number(s, 'bg_opacity') / 100));
    } else {
      layer.style.backgroundImage = 'none';
    }
  }

  try {
    const cached = {theme, font_family: font, font_scale, dk};
    localStorage.setItem('quillbin.look', JSON.stringify(cached));
  } catch {
    // storage may be unavailable; the look then simply loads with the settings
  }
}
