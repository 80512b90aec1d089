import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GRAIN_OFFSETS, GRAIN_STEP_MS, GRAIN_STILL_AFTER_MS, installGrain } from './grain';

/** The window as a user leaves it: shown or hidden, focused or not, motion allowed or not. */
function fakeWindow({ visible = true, focused = true, reduced = false } = {}) {
  const state = { visible, focused, reduced };
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => (state.visible ? 'visible' : 'hidden'));
  vi.spyOn(document, 'hasFocus').mockImplementation(() => state.focused);
  vi.spyOn(window, 'matchMedia').mockImplementation(
    (query: string) => ({ matches: query === '(prefers-reduced-motion: reduce)' && state.reduced }) as MediaQueryList,
  );
  return state;
}

const grainRule = () => (document.querySelector<HTMLStyleElement>('style[data-grain]')?.sheet?.cssRules[0] as CSSStyleRule);
const place = () => grainRule().style.transform;
const at = (step: number) => `translate(${GRAIN_OFFSETS[step][0]}px, ${GRAIN_OFFSETS[step][1]}px)`;
const state = () => document.documentElement.dataset.grain;

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('installGrain', () => {
  it('steps through its places in turn while the window is used, and comes round again', () => {
    fakeWindow();
    const stop = installGrain();
    expect(state()).toBe('moving');
    expect(grainRule().selectorText).toContain('body::after');
    const seen: string[] = [];
    for (let i = 1; i <= GRAIN_OFFSETS.length + 1; i++) {
      vi.advanceTimersByTime(GRAIN_STEP_MS);
      seen.push(place());
      document.dispatchEvent(new Event('keydown', { bubbles: true }));
    }
    expect(seen).toEqual([...GRAIN_OFFSETS.keys(), 0].map((i) => at((i + 1) % GRAIN_OFFSETS.length)));
    stop();
  });

  it.each([
    ['hidden', { visible: false }],
    ['without the focus', { focused: false }],
    ['with reduced motion', { reduced: true }],
  ])('holds still and runs no timer when %s', (_, window) => {
    fakeWindow(window);
    const stop = installGrain();
    document.dispatchEvent(new Event('pointermove', { bubbles: true }));
    vi.advanceTimersByTime(10 * GRAIN_STEP_MS);
    expect(state()).toBe('still');
    expect(place()).toBe('');
    expect(vi.getTimerCount()).toBe(0);
    stop();
  });

  it('stops where it is after a stretch without input and goes on from there at the next input', () => {
    fakeWindow();
    const stop = installGrain();
    vi.advanceTimersByTime(GRAIN_STILL_AFTER_MS + GRAIN_STEP_MS);
    expect(state()).toBe('still');
    expect(vi.getTimerCount()).toBe(0);
    const held = place();
    const step = GRAIN_OFFSETS.findIndex((_, i) => at(i) === held);
    expect(step).toBeGreaterThanOrEqual(0);
    document.dispatchEvent(new Event('wheel', { bubbles: true }));
    expect(state()).toBe('moving');
    vi.advanceTimersByTime(GRAIN_STEP_MS);
    expect(place()).toBe(at((step + 1) % GRAIN_OFFSETS.length));
    stop();
  });

  it('follows the focus and the page being shown, and leaves nothing behind when stopped', () => {
    const win = fakeWindow();
    const stop = installGrain();
    const changes = [
      ['focused', window, 'blur', 'focus'],
      ['visible', document, 'visibilitychange', 'visibilitychange'],
    ] as const;
    for (const [flag, target, leave, come] of changes) {
      win[flag] = false;
      target.dispatchEvent(new Event(leave));
      expect([state(), vi.getTimerCount()]).toEqual(['still', 0]);
      win[flag] = true;
      target.dispatchEvent(new Event(come));
      expect(state()).toBe('moving');
    }

    stop();
    expect(vi.getTimerCount()).toBe(0);
    expect(document.querySelector('style[data-grain]')).toBeNull();
    expect(state()).toBeUndefined();
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('keydown', { bubbles: true }));
    expect(vi.getTimerCount()).toBe(0);
  });
});
