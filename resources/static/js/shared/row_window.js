// Rows built as they come into view. A long table keeps its rows as data and holds in the document
// only the rows in and near the visible part of its scroll frame (or of the window); the rows
// before and after stand in as the table's top and bottom margins at the height a built row has,
// so the scroll bar, the sticky header and scrolling to the end behave as with every row built.
//
//   const rows = row_window({body, count, row, release, overscan});
//     body             where the rows go: a table body, or a table whose rows are bodies of their
//                      own (after its head); the table gets the margins
//     count()          how many rows there are now
//     row(i)           the element of row i (built now, or kept by the caller since it was built)
//     release(tr)      optional: a row left the document; the caller may drop what it kept
//     overscan         optional: how far beyond the visible part rows are built, in pixels
//                      (default: one frame's height on each side)
//   rows.update()      builds what has come into view; runs by itself on scroll and resize
//   rows.refresh()     the rows changed (count, order or which element stands for an index)
//   rows.show(i, block) scrolls row i into view ('nearest' or 'center') and answers its element
//   rows.built()       [from, to): the indices in the document
//   rows.destroy()     stops listening (the rows stay as they are)
//
// The rows are assumed to be of about the same height; the height used for the margins is the
// average of the rows built last, so rows that wrap shift the scroll bar a little, nothing more.

const FIRST_ROWS = 40; // built before the table is in the document, where nothing can be measured
const GUESSED_HEIGHT = 32;

// The part of the viewport through which the element can be seen: the window clipped by every
// ancestor that scrolls or clips.
function clip_of(el) {
  let top = 0;
  let bottom = window.innerHeight;
  for (let node = el.parentElement; node && node !== document.body; node = node.parentElement) {
    const style = getComputedStyle(node);
    if (style.overflowY === 'visible') continue;
    const box = node.getBoundingClientRect();
    top = Math.max(top, box.top + node.clientTop);
    bottom = Math.min(bottom, box.top + node.clientTop + node.clientHeight);
  }
  return {top, bottom};
}

export function row_window({body, count, row, release = null, overscan = null}) {
  let from = 0;
  let to = 0;
  let height = GUESSED_HEIGHT;
  let scheduled = 0;
  let stale = true;
  // index -> element of the rows in the document
  let nodes = new Map();

  const table = () => body.closest('table') || body;
  // The browser's scroll anchoring would move the scroll place whenever the margins change as
  // rows are swapped; the margins already keep every row where it was.
  table().style.overflowAnchor = 'none';

  const place = (first, last) => {
    const wanted = new Map();
    for (let i = first; i < last; i += 1) wanted.set(i, stale ? row(i) : nodes.get(i) || row(i));
    const keep = new Set(wanted.values());
    // The margins first: with the rows gone and the margins not yet grown, the frame would be
    // shorter for a moment and the browser would pull the scroll place back to fit it.
    from = first;
    to = last;
    set_margins();
    for (const node of nodes.values()) {
      if (keep.has(node)) continue;
      node.remove();
      release?.(node);
    }
    // In order, after whatever else the body holds first (a table's head), moving only what is
    // out of place, so that a focused cell that stays keeps its focus.
    let slot = [...body.children].find((child) => keep.has(child)) || null;
    for (const node of wanted.values()) {
      if (node === slot) {
        slot = slot.nextElementSibling;
        continue;
      }
      body.insertBefore(node, slot);
    }
    nodes = wanted;
    stale = false;
  };

  // Top and bottom of the built rows on the screen, or null when none are laid out.
  const extent = () => {
    if (to <= from || !body.isConnected) return null;
    const top = nodes.get(from).getBoundingClientRect();
    const bottom = nodes.get(to - 1).getBoundingClientRect();
    if (!top.height && !bottom.height) return null;
    return {top: top.top, bottom: bottom.bottom};
  };

  const set_margins = () => {
    const n = count();
    const t = table();
    const top = from > 0 ? `${Math.round(from * height)}px` : '';
    const bottom = n > to ? `${Math.round((n - to) * height)}px` : '';
    if (t.style.marginTop !== top) t.style.marginTop = top;
    if (t.style.marginBottom !== bottom) t.style.marginBottom = bottom;
  };

  // The rows wanted for the present scroll place, [first, last), and the visible part inside it.
  // Reads the layout once; the height of the built rows corrects the one the margins use.
  const wanted_range = () => {
    const n = count();
    const built = extent();
    if (!built) {
      return {first: 0, last: Math.min(n, Math.max(to, FIRST_ROWS)), seen_first: 0, seen_last: 0};
    }
    const clip = clip_of(body);
    if (built.bottom > built.top) height = (built.bottom - built.top) / (to - from);
    const spare = overscan ?? Math.max(200, clip.bottom - clip.top);
    const origin = built.top - from * height;
    const at = (y) => Math.floor((y - origin) / height);
    return {
      first: Math.max(0, Math.min(n, at(clip.top - spare))),
      last: Math.max(0, Math.min(n, at(clip.bottom + spare) + 1)),
      seen_first: Math.max(0, Math.min(n, at(clip.top))),
      seen_last: Math.max(0, Math.min(n, at(clip.bottom) + 1)),
    };
  };

  // Rebuilds only when the visible part comes near the edge of what is built, so that most
  // scroll frames only read the layout. One read, then writes: no layout forced in between.
  const update = () => {
    cancelAnimationFrame(scheduled);
    scheduled = 0;
    const n = count();
    const range = wanted_range();
    const spare_rows = range.last - range.first - (range.seen_last - range.seen_first);
    const margin = Math.max(0, Math.floor(spare_rows / 4));
    const covered = (from === 0 || range.seen_first >= from + margin) &&
      (to === n || range.seen_last <= to - margin) && to <= n && (to > from || n === 0);
    if (!stale && covered) set_margins();
    else place(range.first, range.last);
  };

  const schedule = () => {
    if (!scheduled) scheduled = requestAnimationFrame(update);
  };

  document.addEventListener('scroll', schedule, {capture: true, passive: true});
  window.addEventListener('resize', schedule);

  return {
    update,
    refresh() {
      stale = true;
      update();
    },
    show(i, block = 'nearest') {
      const n = count();
      if (i < 0 || i >= n) return null;
      wanted_range(); // the height of the rows built so far places the others
      if (i < from || i >= to || stale) {
        const span = Math.max(FIRST_ROWS, to - from);
        const first = Math.max(0, Math.min(i - Math.floor(span / 2), n - span));
        place(first, Math.min(n, first + span));
      }
      const node = nodes.get(i);
      node?.scrollIntoView({block});
      update();
      return nodes.get(i) || null;
    },
    built: () => [from, to],
    destroy() {
      cancelAnimationFrame(scheduled);
      document.removeEventListener('scroll', schedule, {capture: true});
      window.removeEventListener('resize', schedule);
    },
  };
}
