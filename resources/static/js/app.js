// Page shell: side navigation, hash routing (#/settings …) and the look applied at start.
//
// Each page is a module under pages/ that exports
//   mount(root, ctx, query, early) -> optional cleanup function (may be async)
// `root` is a fresh element owned by the page until the next navigation; ctx.settings holds the
// settings answer loaded at start (or null), ctx.set_settings(s) replaces it after a save.

import {api, with_query} from './api.js';
import {apply_look} from './look.js';
import {chinese_validation, h, loading_note, toast} from './ui.js';

const ICONS = {
  home: 'M3 10.5 12 3l9 7.5V20a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z',
  categories: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z',
  search: 'M10.5 4a6.5 6.5 0 1 1 0 13 6.5 6.5 0 0 1 0-13zM15.5 15.5 20 20',
  import: 'M12 3v12M7 10l5 5 5-5M4 17v3h16v-3',
  photo: 'M4 8h3l2-3h6l2 3h3v12H4zM12 10.5a3.5 3.5 0 1 1 0 7 3.5 3.5 0 0 1 0-7z',
  bom: 'M6 3h9l4 4v14H6zM9 9h6M9 13h6M9 17h4',
  brands: 'M3 12V4h8l10 10-8 8zM7.5 7.5h.01',
  history: 'M3 12a9 9 0 1 0 3-6.7L3 8M3 3v5h5M12 7v5l3 3',
  unclassified: 'M4 7l8-4 8 4v10l-8 4-8-4zM4 7l8 4 8-4M12 11v10',
  maintenance: 'M14.7 6.3a4 4 0 0 0-5.4 5.4L3 18l3 3 6.3-6.3a4 4 0 0 0 5.4-5.4l-2.5 2.5-2.4-.6-.6-2.4z',
  sync: 'M4 12a8 8 0 0 1 13.7-5.6L20 9M20 4v5h-5M20 12a8 8 0 0 1-13.7 5.6L4 15M4 20v-5h5',
  settings:
    'M12 9a3 3 0 1 1 0 6 3 3 0 0 1 0-6zM19.4 13a7.5 7.5 0 0 0 0-2l2-1.6-2-3.4-2.4 1a7.6 7.6 0 0 0-1.7-1L15 3.5h-4L10.6 6a7.6 7.6 0 0 0-1.7 1l-2.4-1-2 3.4 2 1.6a7.5 7.5 0 0 0 0 2l-2 1.6 2 3.4 2.4-1a7.6 7.6 0 0 0 1.7 1l.4 2.5h4l.4-2.5a7.6 7.6 0 0 0 1.7-1l2.4 1 2-3.4z',
};

// What each page needs first (the list in index.html): the modules it imports and the answer it
// reads first.
const PAGES = (() => {
  try {
    return JSON.parse(document.getElementById('qb-page-modules')?.textContent || '{}');
  } catch {
    return {};
  }
})();

// The answer a page reads first, asked for while its module loads (a cold start waits on its
// modules before the page could ask); the page is handed it as its fourth argument. Each query
// value comes from the page's own query, and none is asked for when one is missing. Quiet: a
// page that gets a failure asks again itself, and says why. The first page's request was started
// by index.html under the same address, so this one takes that answer.
function early_get(path, query) {
  const early = PAGES[path]?.early;
  if (!early) return null;
  const params = {};
  for (const [key, from] of Object.entries(early.query || {})) {
    const value = (query.get(from) || '').trim();
    if (!value) return null;
    params[key] = value;
  }
  const answer = api.get(with_query(early.route, params), {quiet: true});
  answer.catch(() => {}); // a page left before it mounted never reads it
  return answer;
}

export const ROUTES = [
  {path: 'home', label: '首页', load: () => import('./pages/home.js')},
  {path: 'categories', label: '分类', load: () => import('./pages/categories.js')},
  {path: 'search', label: '搜索', load: () => import('./pages/search.js')},
  {path: 'import', label: '导入', load: () => import('./pages/import.js')},
  {path: 'photo', label: '拍照识别', load: () => import('./pages/photo.js')},
  {path: 'bom', label: 'BOM', load: () => import('./pages/bom.js')},
  {path: 'brands', label: '品牌', load: () => import('./pages/brands.js')},
  {path: 'unclassified', label: '未分类', load: () => import('./pages/unclassified.js')},
  {path: 'history', label: '历史', load: () => import('./pages/history.js')},
  {path: 'maintenance', label: '维护', load: () => import('./pages/maintenance.js')},
  {path: 'sync', label: '同步', load: () => import('./pages/sync.js')},
  {path: 'settings', label: '设置', load: () => import('./pages/settings.js')},
];

const ctx = {
  settings: null,
  set_settings(settings) {
    ctx.settings = settings;
    apply_look(settings);
  },
};

let current = {root: null, cleanup: null};

// Asks for the modules a page imports while its own module loads.
const preloaded = new Set([...document.querySelectorAll('link[rel="modulepreload"]')]
  .map((link) => new URL(link.href).pathname));

function preload_modules(path) {
  for (const name of PAGES[path]?.modules || []) {
    const href = `/static/js/${name}`;
    if (preloaded.has(href)) continue;
    preloaded.add(href);
    document.head.append(h('link', {rel: 'modulepreload', href}));
  }
}

// A page's style sheets: its own (css/<path>.css) and those it shares with other pages (its
// "styles"), each added once and kept: their rules are scoped to the pages, so sheets of pages
// visited earlier change nothing elsewhere. Resolves once they apply (or failed to load, when the
// page shows unstyled rather than not at all).
const style_sheets = new Map();

function style_sheet(name) {
  if (!style_sheets.has(name)) {
    style_sheets.set(name, new Promise((resolve) => {
      const link = h('link', {rel: 'stylesheet', href: `/static/css/${name}.css`, dataset: {page: name}});
      link.addEventListener('load', resolve, {once: true});
      link.addEventListener('error', resolve, {once: true});
      document.head.append(link);
    }));
  }
  return style_sheets.get(name);
}

const page_style = (path) => Promise.all([path, ...(PAGES[path]?.styles || [])].map(style_sheet));

function icon(name) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.8');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  path.setAttribute('d', ICONS[name]);
  svg.append(path);
  return svg;
}

function build_nav() {
  const nav = document.getElementById('qb-nav');
  for (const route of ROUTES) {
    nav.append(
      h('a', {class: 'nav-link', href: `#/${route.path}`, dataset: {route: route.path}},
        icon(route.path), h('span', {}, route.label)),
    );
  }
}

// "#/settings?x=1" -> {path: 'settings', query: URLSearchParams}
export function parse_hash(hash) {
  const text = hash.replace(/^#\/?/, '');
  const [path, query = ''] = text.split('?');
  return {path: path || 'home', query: new URLSearchParams(query)};
}

async function navigate() {
  const {path, query} = parse_hash(location.hash);
  const route = ROUTES.find((r) => r.path === path);
  if (!route || !location.hash) {
    location.replace('#/home');
    return;
  }
  for (const link of document.querySelectorAll('#qb-nav .nav-link')) {
    if (link.dataset.route === route.path) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  document.getElementById('qb-title').textContent = route.label;
  document.title = `${route.label} · Quillbin`;

  const previous = current;
  current = {root: null, cleanup: null};
  if (previous.cleanup) {
    try {
      await previous.cleanup();
    } catch (err) {
      console.error(err);
    }
  }
  const root = h('div', {class: 'page-body', dataset: {page: route.path}});
  current.root = root;
  root.append(loading_note());
  document.getElementById('qb-page').replaceChildren(root);

  try {
    const early = early_get(route.path, query);
    preload_modules(route.path);
    const [page] = await Promise.all([route.load(), page_style(route.path)]);
    if (current.root !== root) return; // the user moved on while the module loaded
    root.replaceChildren();
    const cleanup = await page.mount(root, ctx, query, early);
    if (current.root === root) current.cleanup = cleanup || null;
    else if (cleanup) await cleanup();
  } catch (err) {
    console.error(err);
    if (current.root === root && err?.name !== 'ApiError') {
      root.replaceChildren(h('section', {class: 'card'}, '页面加载失败：', String(err?.message || err)));
      toast('页面加载失败，请刷新后重试', 'error');
    }
  }
}

async function start() {
  build_nav();
  chinese_validation();
  window.addEventListener('hashchange', navigate);
  const first = navigate();
  try {
    const settings = await api.get('/api/settings');
    // the settings page may have loaded (and started previewing) its own copy meanwhile
    if (ctx.settings === null) ctx.set_settings(settings);
  } catch {
    // the client has shown the message; the cached look stays in force
  }
  await first;
}

start();
