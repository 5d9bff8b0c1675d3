// Unsaved changes on a page are not lost by leaving it unawares. A click on a link inside the app
// asks first (so the user can still stay); closing or reloading the window gets the browser's own
// question; leaving by the back button or a typed address, where the page is already going, offers
// to save.
//
//   const release = guard_leaving({dirty: () => bool, what: '「表名」', save: async () => …});
//   … and the page's cleanup calls `await release()`.

import {confirm_dialog} from './dialog.js';

export function guard_leaving({dirty, what, save}) {
  let abandoned = false;
  const before_unload = (event) => {
    if (!dirty()) return;
    event.preventDefault();
    event.returnValue = '';
  };
  // Links are caught before the hash changes, so the user can still stay on the page.
  const on_click = async (event) => {
    const link = event.target.closest?.('a[href]');
    if (!link || !dirty() || event.defaultPrevented) return;
    const href = link.getAttribute('href');
    if (!href || !href.startsWith('#') || href === location.hash) return;
    event.preventDefault();
    event.stopPropagation();
    const leave = await confirm_dialog({title: '离开此页？',
      message: `${what}有未保存的修改，离开后这些修改将丢失。`,
      confirm: '放弃修改并离开', cancel: '留在此页', danger: true});
    if (leave) {
      abandoned = true;
      location.hash = href;
    }
  };
  window.addEventListener('beforeunload', before_unload);
  document.addEventListener('click', on_click, true);
  return async () => {
    window.removeEventListener('beforeunload', before_unload);
    document.removeEventListener('click', on_click, true);
    if (abandoned || !dirty()) return;
    const keep = await confirm_dialog({title: '保存修改？',
      message: `${what}有未保存的修改。离开前是否保存？`, confirm: '保存', cancel: '不保存'});
    if (keep) await save();
  };
}
