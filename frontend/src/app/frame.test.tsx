import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installFakeHost, removeHost } from '../bridge/fakeHost.test-support';
import { initTexts } from '../i18n';
import { startsWindowDrag } from './dragRegions';
import { ErrorBoundary } from './ErrorBoundary';
import { activeSection, navReducer, START } from './navigation';
import { handleFrameKey, type FrameShortcuts } from './shortcuts';
import { brainShortcutKeys, StatusLine } from './Sidebar';
import { startApp } from './start';
import { statusRule, type StatusInputs } from './statusLine';
import type { PillState } from './types';

beforeAll(() => {
  initTexts('en');
});
afterEach(() => {
  cleanup();
  removeHost();
});

const pill = (state: string, extra: Partial<PillState> = {}): PillState => ({
  state,
  mode: 'dictation',
  elapsedSeconds: 75,
  silent: false,
  silenceBeep: 0,
  ...extra,
});

describe('statusRule', () => {
  const ready = { asrInstalled: true, accessibility: true, interrupted: [], localReady: true };
  const base: StatusInputs = { pill: null, check: ready, downloadPercent: null };
  it.each<[string, Partial<StatusInputs>, string, string | null, string]>([
    ['listening beats everything', { pill: pill('listening'), downloadPercent: 40, check: { asrInstalled: false } }, 'Recording · 1:15', null, 'live'],
    ['processing', { pill: pill('processing'), downloadPercent: 40 }, 'Processing …', null, 'muted'],
    ['a download beats a missing model', { downloadPercent: 40, check: { asrInstalled: false } }, 'Downloading model · 40 %', 'models', 'muted'],
    ['a missing model', { check: { asrInstalled: false, accessibility: false } }, 'Model missing – download', 'models', 'warn'],
    ['no accessibility', { check: { ...ready, accessibility: false, interrupted: [1] } }, 'Inserting not allowed', 'accessibility', 'warn'],
    ['one interrupted recording', { check: { ...ready, interrupted: [{}] } }, '1 recording interrupted', 'interrupted', 'warn'],
    ['three interrupted recordings', { check: { ...ready, interrupted: [{}, {}, {}] } }, '3 recordings interrupted', 'interrupted', 'warn'],
    ['warnings wait for the check', { check: null, strictOffline: true }, 'Offline', 'settings', 'muted'],
    ['strict offline beats online', { strictOffline: true, mode: 'online' }, 'Offline', 'settings', 'muted'],
    ['online', { mode: 'online' }, 'Dovar Cloud', 'settings', 'muted'],
    ['otherwise on this device', { pill: pill('done') }, 'On this device', 'settings', 'muted'],
  ])('%s', (_, inputs, text, target, tone) => {
    const rule = statusRule({ ...base, ...inputs });
    expect([rule.text, rule.target, rule.tone]).toEqual([text, target, tone]);
  });
});

describe('StatusLine', () => {
  it.each([
    ['an interrupted recording shows the overview and scrolls to its card', { interrupted: [{}] }, ['select overview', 'scroll'], []],
    ['missing accessibility opens the system settings', { accessibility: false }, [], ['open_accessibility_settings']],
    ['a missing model shows the models', { asrInstalled: false }, ['select models'], []],
  ])('%s', async (_, check, effects, commands) => {
    const host = installFakeHost();
    const seen: string[] = [];
    render(<StatusLine pill={null} check={{ asrInstalled: true, accessibility: true, ...check }} onSelect={(s) => seen.push(`select ${s}`)} />);
    fireEvent.click(screen.getByRole('button'));
    expect(seen).toEqual(effects.filter((e) => e !== 'scroll'));
    // The overview draws the card only once its data came, whenever that is.
    document.body.insertAdjacentHTML('beforeend', '<div id="interrupted-recordings"></div>');
    const card = document.getElementById('interrupted-recordings') as HTMLElement;
    card.scrollIntoView = () => void seen.push('scroll');
    await act(async () => undefined);
    expect(seen).toEqual(effects);
    expect(host.calls.map((c) => c.name)).toEqual(commands);
    card.remove();
  });

  it('is disabled while dictating', () => {
    installFakeHost();
    render(<StatusLine pill={pill('listening')} check={null} onSelect={() => undefined} />);
    expect((screen.getByRole('button') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('navReducer', () => {
  it('opening a node, then selecting a section, clears the focus each carried', () => {
    let nav = navReducer(START, { type: 'navigate', target: 'settings-test' });
    expect([nav.section, nav.settingsFocus]).toEqual(['settings', 'settings-test']);
    nav = navReducer(navReducer(nav, { type: 'openEntry', id: 'r1', seek: 12 }), { type: 'openNode', nodeId: 'n7' });
    expect(nav).toMatchObject({ section: 'brain', brainFocus: 'n7', settingsFocus: null, entryId: null, entrySeek: null });
    nav = navReducer(nav, { type: 'openEntry', id: 'r2' });
    expect(activeSection(nav)).toBe('library');
    expect(nav.entrySeek).toBeNull();
    nav = navReducer(nav, { type: 'select', section: 'brain' });
    expect(nav).toMatchObject({ section: 'brain', brainFocus: null, entryId: null });
    nav = navReducer(navReducer(nav, { type: 'search' }), { type: 'search' });
    expect([nav.section, nav.searchFocus]).toEqual(['library', 2]);
  });
});

describe('the knowledge shortcut', () => {
  const shortcuts = (): FrameShortcuts => ({
    pillState: null,
    modelsReady: true,
    askOpen: false,
    onSearch: vi.fn(),
    onBrain: vi.fn(),
    onToggleAsk: vi.fn(),
    onCloseAsk: vi.fn(),
  });
  it.each([
    [true, { metaKey: true, shiftKey: true }, true],
    [true, { ctrlKey: true, shiftKey: true }, false],
    [false, { ctrlKey: true, shiftKey: true }, true],
    [false, { metaKey: true, shiftKey: true }, false],
    [false, { ctrlKey: true, shiftKey: true, altKey: true }, false],
    [false, { ctrlKey: true }, false],
  ])('on the Mac %s with %j opens it: %s', (mac, mods, opens) => {
    const s = shortcuts();
    // Matched by key code, so a layout that types another letter still works.
    handleFrameKey(new KeyboardEvent('keydown', { code: 'KeyB', key: 'ü', ...mods }), s, mac);
    expect(s.onBrain).toHaveBeenCalledTimes(opens ? 1 : 0);
  });

  it.each([
    ['en', 'MacIntel', '⌘⇧B'],
    ['en', 'Linux x86_64', 'Ctrl+Shift+B'],
    ['de', 'Linux x86_64', 'Strg+Shift+B'],
  ] as const)('is labelled in %s on %s as %s', (lang, platform, keys) => {
    initTexts(lang);
    expect(brainShortcutKeys(platform)).toBe(keys);
    initTexts('en');
  });
});

describe('startsWindowDrag', () => {
  it('takes presses on a drag region but not on its controls', () => {
    document.body.innerHTML =
      '<aside data-drag-region><span id="plain">x</span><button id="btn"><span id="inner">y</span></button><input id="field"></aside><p id="outside">z</p>';
    const at = (id: string) => startsWindowDrag(document.getElementById(id));
    expect(['plain', 'btn', 'inner', 'field', 'outside'].map(at)).toEqual([true, false, false, false, false]);
    document.body.innerHTML = '';
  });
});

describe('ErrorBoundary', () => {
  it('replaces the tree with the error page, message and the first eight stack lines', () => {
    const error = new Error('boom <b>');
    error.stack = Array.from({ length: 12 }, (_, i) => `line ${i}`).join('\n');
    function Broken(): never {
      throw error;
    }
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByRole('heading').textContent).toBe('Dovar Ziror could not show this view.');
    expect(document.querySelector('pre')?.textContent).toBe(['boom <b>', 'line 0', 'line 1', 'line 2', 'line 3', 'line 4', 'line 5', 'line 6', 'line 7'].join('\n'));
    expect(spy.mock.calls.some((call) => call[0] === 'Dovar Ziror: Fehler in der Oberfläche')).toBe(true);
    spy.mockRestore();
  });
});

describe('startApp', () => {
  // What each start answers: the page goes with its listeners.
  const stops: Array<() => void> = [];
  afterEach(() => {
    act(() => {
      for (const stop of stops.splice(0)) stop();
    });
    window.history.replaceState(null, '', '/');
    document.documentElement.classList.remove('pill-root');
    document.documentElement.removeAttribute('style');
    document.body.removeAttribute('style');
    initTexts('en');
  });

  it.each([
    ['de', 'Übersicht'],
    ['en-GB', 'Overview'],
  ])('starts the main window in the core language %s and reports its first paint and its content once each', async (locale, overview) => {
    const host = installFakeHost();
    const painted = vi.fn();
    host.painted = painted;
    host.answer = (name) =>
      Promise.resolve(
        name === 'app_info'
          ? { version: '0.3.2', locale, settings: { onboardingDone: true } }
          : name === 'lock_status'
            ? { enabled: false, locked: false }
            : null,
      );
    const root = document.createElement('div');
    document.body.append(root);
    stops.push(await act(() => startApp(root)));
    await waitFor(() => expect(root.querySelector('.nav-item')?.textContent).toBe(overview));
    expect(document.documentElement.lang).toBe(locale.slice(0, 2));
    await waitFor(() => expect(painted.mock.calls).toEqual([[], ['content']]));
    // The main window's grain is stepped by the page; the pill has none.
    expect(document.querySelector('style[data-grain]')).not.toBeNull();
    root.remove();
  });

  it('asks the lock state once, beside app_info, and shows the lock screen when the app is locked', async () => {
    const host = installFakeHost();
    let releaseInfo: () => void = () => undefined;
    host.answer = (name) =>
      name === 'app_info'
        ? new Promise((resolve) => {
            releaseInfo = () => resolve({ version: '0.3.2', locale: 'en', settings: { onboardingDone: true } });
          })
        : name === 'lock_unlock'
          ? Promise.reject({ code: 'E-LOCK-01', message: 'no' }) // the screen's own first attempt fails
          : Promise.resolve(name === 'lock_status' ? { enabled: true, locked: true } : null);
    const root = document.createElement('div');
    document.body.append(root);
    let started: Promise<() => void> = Promise.resolve(() => undefined);
    await act(async () => {
      started = startApp(root);
    });
    // app_info has not answered yet, and the lock state is asked already.
    expect(host.calls.map((c) => c.name)).toEqual(['lock_status', 'app_info']);
    await act(async () => {
      releaseInfo();
      stops.push(await started);
    });
    await waitFor(() => expect(screen.getByRole('dialog', { name: 'Dovar Ziror is locked' })).toBeTruthy());
    expect(root.querySelector('.sidebar')).toBeNull();
    expect(host.calls.filter((c) => c.name === 'lock_status')).toHaveLength(1);
    root.remove();
  });

  it('reports no content while the lock state is unknown: the frame draws nothing yet', async () => {
    const host = installFakeHost();
    const painted = vi.fn();
    host.painted = painted;
    host.answer = (name) =>
      name === 'lock_status'
        ? new Promise(() => {})
        : Promise.resolve(name === 'app_info' ? { version: '0.3.2', locale: 'en', settings: { onboardingDone: true } } : null);
    const root = document.createElement('div');
    document.body.append(root);
    stops.push(await act(() => startApp(root)));
    await waitFor(() => expect(painted).toHaveBeenCalledTimes(1));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    expect(painted.mock.calls).toEqual([[]]);
    expect(root.querySelector('.nav-item')).toBeNull();
    root.remove();
  });

  it('starts the pill window transparent, even when app_info fails', async () => {
    window.history.replaceState(null, '', '/index.html?view=pill');
    const host = installFakeHost('pill');
    const painted = vi.fn();
    host.painted = painted;
    host.answer = (name) => (name === 'app_info' ? Promise.reject({ code: 'E-APP-02', message: 'no' }) : Promise.resolve(null));
    const root = document.createElement('div');
    document.body.append(root);
    stops.push(await act(() => startApp(root)));
    expect(document.documentElement.classList.contains('pill-root')).toBe(true);
    expect(document.body.style.background).toBe('transparent');
    expect(root.querySelector('.sidebar')).toBeNull();
    await waitFor(() => expect(host.calls.some((c) => c.name === 'pill_state')).toBe(true));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    expect(painted).not.toHaveBeenCalled();
    expect(document.querySelector('style[data-grain]')).toBeNull();
    root.remove();
  });
});
