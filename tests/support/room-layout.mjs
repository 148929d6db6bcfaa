// The room stage's layout as boxes, and what is wrong with it: shared by the
// browser test of the web client and the end-to-end test of the executable.
// `roomLayout` runs in the page (self-contained, as the media probes are);
// `layoutProblems` judges its result in node.

/**
 * The boxes of the room screen in a call: the stage's visible part and how far
 * it scrolls, the participants heading, the grid, every card and video tile, the
 * texts that must stay in their boxes (each with the extent of its text, and
 * whether its element clips and ellipsizes), and the control bar with its parts.
 * Hidden elements are left out.
 */
export function roomLayout() {
  const box = (rect) => ({ left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom });
  const shown = (element) => element.getClientRects().length > 0;
  const textBox = (element) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    return box(range.getBoundingClientRect());
  };
  const words = (element) => element.textContent.replace(/\s+/g, ' ').trim();

  const stage = document.querySelector('.room-stage');
  const stageBox = box(stage.getBoundingClientRect());
  // What of the stage shows without scrolling: its box less the scroll bar.
  const visible = {
    left: stageBox.left,
    top: stageBox.top,
    right: stageBox.left + stage.clientLeft + stage.clientWidth,
    bottom: stageBox.top + stage.clientTop + stage.clientHeight,
  };

  const TEXTS = [
    ['.breadcrumb', '.top-bar'],
    ['.room-item-name', '.sidebar'],
    ['.room-item-topic', '.sidebar'],
    ['.room-stage .eyebrow', '.room-stage'],
    ['.room-heading', '.room-stage'],
    ['.room-topic', '.room-stage'],
    ['.room-stage .section-label', '.room-stage'],
    ['.stage-section > summary', '.room-stage'],
    ['.screen-audio-option .check', '.room-stage'],
    ['.screen-audio-option .note', '.room-stage'],
    ['.participants-heading', '.room-stage'],
    ['.participant-name', '.participant-card'],
    ['.room-tip', '.room-stage'],
  ];
  const texts = [];
  for (const [selector, regionSelector] of TEXTS) {
    for (const element of document.querySelectorAll(selector)) {
      if (!shown(element)) continue;
      const style = getComputedStyle(element);
      texts.push({
        what: `${selector} «${words(element)}»`,
        box: box(element.getBoundingClientRect()),
        text: textBox(element),
        clips: style.overflowX !== 'visible',
        ellipsis: style.textOverflow === 'ellipsis',
        region: box(element.closest(regionSelector).getBoundingClientRect()),
      });
    }
  }

  const bar = document.querySelector('.control-bar');
  const barItems = [];
  for (const element of bar.querySelectorAll('.control-status strong, .control-room, .control-button')) {
    if (!shown(element)) continue;
    let rect = box(element.getBoundingClientRect());
    if (!element.classList.contains('control-button')) {
      const text = textBox(element);
      rect = getComputedStyle(element).overflowX !== 'visible'
        ? { left: Math.max(text.left, rect.left), top: Math.max(text.top, rect.top), right: Math.min(text.right, rect.right), bottom: Math.min(text.bottom, rect.bottom) }
        : text;
    }
    barItems.push({ name: words(element), ...rect });
  }

  return {
    viewport: { width: window.innerWidth, height: window.innerHeight },
    pageWidth: document.documentElement.scrollWidth,
    stage: { box: stageBox, visible, scrollTop: stage.scrollTop, scrollWidth: stage.scrollWidth, clientWidth: stage.clientWidth },
    heading: box(document.querySelector('.participants-heading').getBoundingClientRect()),
    grid: box(document.querySelector('.participant-grid').getBoundingClientRect()),
    cards: [...document.querySelectorAll('.participant-card')].filter(shown).map((card) => ({
      name: words(card.querySelector('.participant-name')),
      box: box(card.getBoundingClientRect()),
    })),
    tiles: [...document.querySelectorAll('.participant-card .video-tile')].filter(shown).map((tile) => ({
      label: tile.querySelector('video')?.getAttribute('aria-label') ?? words(tile),
      box: box(tile.getBoundingClientRect()),
    })),
    texts,
    bar: { box: box(bar.getBoundingClientRect()), items: barItems },
  };
}

const EPSILON = 0.5;
const within = (inner, outer) =>
  inner.left >= outer.left - EPSILON && inner.right <= outer.right + EPSILON &&
  inner.top >= outer.top - EPSILON && inner.bottom <= outer.bottom + EPSILON;
const withinAcross = (inner, outer) => inner.left >= outer.left - EPSILON && inner.right <= outer.right + EPSILON;
const overlaps = (a, b) =>
  Math.min(a.right, b.right) - Math.max(a.left, b.left) > EPSILON && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > EPSILON;
const sameRow = (a, b) => Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > EPSILON;
const show = (rect) => `[${Math.round(rect.left)}, ${Math.round(rect.top)} – ${Math.round(rect.right)}, ${Math.round(rect.bottom)}]`;

/**
 * What is wrong with a `roomLayout` measured at the top of the stage (not
 * scrolled). At every width: nothing leaves the window or the stage sideways,
 * no card or tile leaves the grid, no text leaves its box unless the box clips
 * it with an ellipsis, and the control bar's parts stay inside it without
 * overlapping. From `roomy` widths on (the starting window and wider), the
 * control bar keeps «Выйти» on its first row, and the heading «УЧАСТНИКИ»
 * with the first row of cards shows without scrolling; from `wide` widths on,
 * every card does.
 */
export function layoutProblems(layout, { roomy = 1180, wide = 1600 } = {}) {
  const problems = [];
  const { viewport, stage } = layout;
  if (layout.pageWidth > viewport.width + EPSILON) problems.push(`the page is ${layout.pageWidth} px wide in a ${viewport.width} px window`);
  if (stage.scrollWidth > stage.clientWidth + EPSILON) problems.push(`the stage scrolls sideways (${stage.scrollWidth} in ${stage.clientWidth})`);
  if (stage.scrollTop !== 0) problems.push(`the stage is measured scrolled by ${stage.scrollTop}`);
  if (!withinAcross(layout.grid, stage.visible)) problems.push(`the grid ${show(layout.grid)} leaves the stage ${show(stage.visible)}`);
  for (const card of layout.cards) {
    if (!withinAcross(card.box, layout.grid)) problems.push(`the card of ${card.name} ${show(card.box)} leaves the grid ${show(layout.grid)}`);
  }
  for (const tile of layout.tiles) {
    if (!withinAcross(tile.box, layout.grid)) problems.push(`the tile «${tile.label}» ${show(tile.box)} leaves the grid ${show(layout.grid)}`);
  }
  for (const text of layout.texts) {
    const wider = text.text.left < text.box.left - EPSILON || text.text.right > text.box.right + EPSILON;
    if (wider && !(text.clips && text.ellipsis)) problems.push(`${text.what}: its text ${show(text.text)} leaves its box ${show(text.box)}`);
    if (!withinAcross(text.box, text.region)) problems.push(`${text.what}: its box ${show(text.box)} leaves its part of the screen ${show(text.region)}`);
  }

  const { bar } = layout;
  for (const item of bar.items) {
    if (!within(item, bar.box)) problems.push(`«${item.name}» ${show(item)} leaves the control bar ${show(bar.box)}`);
  }
  for (const [index, first] of bar.items.entries()) {
    for (const second of bar.items.slice(index + 1)) {
      if (overlaps(first, second)) problems.push(`«${first.name}» overlaps «${second.name}» in the control bar`);
    }
  }
  if (bar.box.bottom > viewport.height + EPSILON) problems.push(`the control bar ends at ${bar.box.bottom}, below the window (${viewport.height})`);

  if (viewport.width >= roomy) {
    const status = bar.items.find((item) => item.name === 'Голос подключён');
    const leave = bar.items.find((item) => item.name === 'Выйти');
    if (!status || !leave) problems.push('the control bar lacks its status or «Выйти»');
    else if (!sameRow(status, leave)) problems.push(`«Выйти» ${show(leave)} is not on the control bar's first row (status ${show(status)})`);

    if (!within(layout.heading, stage.visible)) problems.push(`«УЧАСТНИКИ» ${show(layout.heading)} is not in view ${show(stage.visible)}`);
    const firstTop = Math.min(...layout.cards.map((card) => card.box.top));
    for (const card of layout.cards.filter((card) => Math.abs(card.box.top - firstTop) <= EPSILON)) {
      if (!within(card.box, stage.visible)) problems.push(`the card of ${card.name} in the first row ${show(card.box)} is not wholly in view ${show(stage.visible)}`);
    }
  }
  if (viewport.width >= wide) {
    for (const card of layout.cards) {
      if (!within(card.box, stage.visible)) problems.push(`the card of ${card.name} ${show(card.box)} is cut: not wholly in view ${show(stage.visible)}`);
    }
  }
  return problems;
}
