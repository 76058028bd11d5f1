// The boxes of what a window's page shows, in the snapshot's pixels, for
// compare_shots.py: the title bar and the cards, every control and icon, and every
// element with text of its own. An async function body for hook.py eval.
const kinds = [
  ['bar', 'header, footer, nav, aside, [class*="title-bar"], [class*="status-bar"]'],
  ['card', '[class*="card"], section, fieldset'],
  ['control', 'button, input, select, textarea, a[href], [role="switch"], [role="button"], [role="tab"], [role="slider"]'],
  ['icon', 'svg, img, canvas'],
];
const shown = (e) => {
  const r = e.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) return null;
  for (let a = e; a; a = a.parentElement) {
    const style = getComputedStyle(a);
    if (style.visibility === 'hidden' || style.display === 'none' || style.opacity === '0') return null;
  }
  return r;
};
const name = (kind, e) => {
  const cls = typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\s+/)[0] : '';
  const text = (e.value || e.getAttribute('aria-label') || e.textContent || '').trim().replace(/\s+/g, ' ');
  return `${kind} ${e.tagName.toLowerCase()}${cls}${text ? ` "${text.slice(0, 30)}"` : ''}`;
};
const regions = [];
const seen = new Set();
const add = (kind, e) => {
  const r = shown(e);
  if (!r) return;
  const box = [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)];
  const key = box.join(',');
  if (seen.has(key)) return;
  seen.add(key);
  regions.push({ name: name(kind, e), x: box[0], y: box[1], w: box[2], h: box[3] });
};
for (const [kind, selector] of kinds) document.querySelectorAll(selector).forEach((e) => add(kind, e));
for (const e of document.body.querySelectorAll('*')) {
  if ([...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) add('text', e);
}
return regions;
