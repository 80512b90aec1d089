import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installFakeHost, removeHost, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { initTexts } from '../i18n';
import { dismissToast, toastSnapshot } from '../toast';
import { AppFrame } from './AppFrame';
import type { AppInfo } from './types';

const INFO: AppInfo = { version: '0.3.2', locale: 'en', os: 'linux', settings: { onboardingDone: true, hotkey: 'Fn', mode: 'offline' } };

let host: FakeHost;
let answers: Record<string, unknown>;
let failing: Set<string>;

beforeAll(() => {
  initTexts('en');
});
beforeEach(() => {
  answers = {
    app_info: INFO,
    startup_check: { asrInstalled: true, accessibility: true, interrupted: [], localReady: true },
    lock_status: { available: true, enabled: false, locked: false, timeoutMinutes: 5 },
  };
  failing = new Set();
  host = installFakeHost();
  host.answer = (name) =>
    failing.has(name) ? Promise.reject({ code: 'E-APP-02', message: `Command ${name} not found` }) : Promise.resolve(answers[name] ?? null);
});
afterEach(() => {
  cleanup();
  for (const toast of toastSnapshot()) dismissToast(toast.id);
  document.querySelectorAll('dialog.test-dialog').forEach((d) => d.remove());
  removeHost();
});

async function mount(initial: AppInfo | null = INFO) {
  const view = render(<AppFrame initial={initial} />);
  await act(settle);
  return view;
}

const sent = (name: string) => host.calls.filter((c) => c.name === name);
const logged = () => host.calls.filter((c) => c.name === 'log_ui').map((c) => c.args?.action);
const activeNav = () => document.querySelector('.nav-item[aria-current="page"]')?.textContent ?? null;
const shownView = () => document.querySelector('.main-content [data-view]')?.getAttribute('data-view') ?? null;
const key = (init: KeyboardEventInit, target: EventTarget = document.body) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
  });

describe('AppFrame gates', () => {
  it('shows only the start failure when app_info failed at start and again on mount', async () => {
    failing.add('app_info');
    await mount(null);
    expect(document.body.textContent).toBe('Dovar Ziror could not start. Please restart the app.');
  });

  it('a locked start shows only the lock screen, keeps the shortcuts and stays silent on refusals', async () => {
    answers.lock_status = { available: true, enabled: true, locked: true, timeoutMinutes: 5 };
    // The screen's own first attempt fails, so it stays.
    failing.add('lock_unlock');
    failing.add('recording_start');
    await mount();
    expect(screen.getByRole('dialog', { name: 'Dovar Ziror is locked' })).toBeTruthy();
    expect(document.querySelector('.sidebar')).toBeNull();
    expect(document.querySelector('.main-column')).toBeNull();
    await key({ code: 'Space', key: ' ' });
    await act(settle);
    expect(sent('recording_start')).toHaveLength(1);
    expect(toastSnapshot()).toEqual([]);
    // Unlocking brings the frame back.
    act(() => host.emit('lock-changed', { available: true, enabled: true, locked: false, timeoutMinutes: 5 }));
    expect(document.querySelector('.sidebar')).not.toBeNull();
  });

  it('a first start shows the onboarding, whose end stores the settings and reloads', async () => {
    const first = { ...INFO, settings: { ...INFO.settings, onboardingDone: false } };
    answers.app_info = first;
    answers.settings_save = { ...first.settings, onboardingDone: true };
    await mount(first);
    expect(screen.getByRole('heading').textContent).toBe('Welcome to Dovar Ziror');
    expect(document.querySelector('.sidebar')).toBeNull();
    // Through the four steps: welcome, permissions, models (ready), shortcut.
    for (let i = 0; i < 3; i++) {
      fireEvent.click(screen.getByRole('button', { name: 'Next' }));
      await act(settle);
    }
    answers.app_info = INFO;
    const before = sent('app_info').length;
    fireEvent.click(screen.getByRole('button', { name: "Let's go" }));
    await act(settle);
    expect(sent('settings_save').map((c) => c.args)).toEqual([{ next: { ...first.settings, onboardingDone: true } }]);
    expect(sent('app_info').length).toBe(before + 1);
    expect(document.querySelector('.sidebar')).not.toBeNull();
  });

  it.each(['settings', 'privacy'])('"navigate" %j from the tray during the onboarding ends it and shows that view', async (view) => {
    const first = { ...INFO, settings: { ...INFO.settings, onboardingDone: false } };
    answers.app_info = first;
    answers.settings_save = { ...first.settings, onboardingDone: true };
    await mount(first);
    expect(screen.getByRole('heading').textContent).toBe('Welcome to Dovar Ziror');
    answers.app_info = INFO;
    act(() => host.emit('navigate', view));
    await act(settle);
    expect(sent('settings_save').map((c) => c.args)).toEqual([{ next: { ...first.settings, onboardingDone: true } }]);
    await waitFor(() => expect(shownView()).toBe(view), { timeout: 20000 });
    // Later ones only navigate.
    act(() => host.emit('navigate', 'overview'));
    await act(settle);
    expect(sent('settings_save')).toHaveLength(1);
  });

  it('keeps the onboarding for a "navigate" behind the lock screen', async () => {
    const first = { ...INFO, settings: { ...INFO.settings, onboardingDone: false } };
    answers.app_info = first;
    answers.lock_status = { available: true, enabled: true, locked: true, timeoutMinutes: 5 };
    failing.add('lock_unlock');
    await mount(first);
    act(() => host.emit('navigate', 'settings'));
    await act(settle);
    expect(sent('settings_save')).toEqual([]);
  });
});

describe('AppFrame damage notice', () => {
  it('damage found while the listeners were still being set up is shown all the same', async () => {
    // The first reader of a damaged file (here the profile, read as the frame mounts)
    // can answer before the "store-damaged" listener is in place: its event reaches no one.
    let listening: () => void = () => undefined;
    const ready = new Promise<void>((resolve) => (listening = resolve));
    host.listenResult = () => ready;
    await mount();
    answers.app_info = { ...INFO, damagedStores: [{ store: 'profile', file: 'profil/profil.bin.defekt-1', refused: false }] };
    act(() => host.emit('store-damaged', null));
    await act(async () => {
      listening();
      await settle();
    });
    await waitFor(() => expect(document.querySelector('.damage-notice')?.textContent).toContain('profil/profil.bin.defekt-1'));
  });
});

describe('AppFrame navigation', () => {
  it('highlights the library while a recording is open, whatever the section', async () => {
    await mount();
    act(() => host.emit('navigate', 'models'));
    expect(activeNav()).toBe('Models');
    // "Saved · Open" in the action bar opens the recording.
    act(() => host.emit('pill-state', { state: 'done', mode: 'recording', elapsedSeconds: 3, silent: false, silenceBeep: 0, vorgangId: 'r1' }));
    fireEvent.click(screen.getByRole('button', { name: 'Saved · Open' }));
    expect(shownView()).toBe('recording');
    expect(document.querySelector('[data-view="recording"]')?.getAttribute('data-id')).toBe('r1');
    expect(activeNav()).toBe('Recordings');
    expect(logged()).toContain('view.entry');
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(shownView()).toBe('settings');
    expect(activeNav()).toBe('Settings');
    expect(logged()).toContain('view.settings');
  });

  it.each([
    ['bogus', 'overview'],
    ['privacy', 'privacy'],
    ['settings-test', 'settings'],
    ['brain', 'brain'],
  ])('"navigate" %j shows %s without logging', async (target, view) => {
    await mount();
    act(() => host.emit('navigate', 'library'));
    act(() => host.emit('navigate', target));
    // The knowledge view comes from its own module, which takes a while to load on a busy machine.
    await waitFor(() => expect(shownView()).toBe(view), { timeout: 20000 });
    expect(logged()).toEqual([]);
  });

  it('shows the profile in the footer and reloads it on both change events', async () => {
    answers.profile_get = { firstName: ' Ada ', lastName: 'Lind', jobTitle: 'Notary', avatar: 'https://example.invalid/a.png' };
    await mount();
    expect(document.querySelector('.sidebar-profile-name')?.textContent).toBe('Ada  Lind');
    expect(document.querySelector('.avatar')?.textContent).toBe('AL');
    expect(document.querySelector('img.avatar')).toBeNull();
    answers.profile_get = null;
    act(() => host.emit('profile-changed', null));
    await act(settle);
    expect(document.querySelector('.sidebar-profile-name')?.textContent).toBe('Create profile');
    answers.profile_get = { firstName: 'Bo', lastName: '', avatar: 'data:image/png;base64,AAAA' };
    act(() => void window.dispatchEvent(new Event('dovar-profile-changed')));
    await act(settle);
    expect(document.querySelector('.sidebar-profile-name')?.textContent).toBe('Bo');
    expect(document.querySelector('img.avatar')?.getAttribute('src')).toBe('data:image/png;base64,AAAA');
  });
});

describe('AppFrame shortcuts', () => {
  it('Ctrl+Shift+B shows the knowledge view even with a dialog open; Ctrl+K and Ctrl+J wait for it to close', async () => {
    await mount();
    const dialog = document.createElement('dialog');
    dialog.className = 'test-dialog';
    dialog.setAttribute('open', '');
    document.body.append(dialog);
    await key({ key: 'k', code: 'KeyK', ctrlKey: true });
    await key({ key: 'j', code: 'KeyJ', ctrlKey: true });
    expect(shownView()).toBe('overview');
    await key({ key: 'B', code: 'KeyB', ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(shownView()).toBe('brain'), { timeout: 20000 });
    expect(logged()).toEqual(['view.brain']);
    dialog.remove();
    await key({ key: 'k', code: 'KeyK', ctrlKey: true });
    expect(shownView()).toBe('library');
    expect(logged()).toEqual(['view.brain', 'search.shortcut']);
  });

  it('Ctrl+K works inside a text field and closes an open recording', async () => {
    await mount();
    act(() => host.emit('pill-state', { state: 'done', mode: 'recording', elapsedSeconds: 3, silent: false, silenceBeep: 0, vorgangId: 'r1' }));
    fireEvent.click(screen.getByRole('button', { name: 'Saved · Open' }));
    const field = document.createElement('input');
    document.body.append(field);
    await key({ key: 'k', code: 'KeyK', metaKey: true }, field);
    expect(shownView()).toBe('library');
    field.remove();
  });

  it('Escape closes the ask overlay; Ctrl+J toggles it and logs only the opening', async () => {
    await mount();
    act(() => void window.dispatchEvent(new Event('dovar-open-chat')));
    expect(document.querySelector('.ask-overlay')).not.toBeNull();
    await key({ key: 'Escape', code: 'Escape' });
    expect(document.querySelector('.ask-overlay')).toBeNull();
    await key({ key: 'j', code: 'KeyJ', ctrlKey: true });
    expect(document.querySelector('.ask-overlay')).not.toBeNull();
    await key({ key: 'j', code: 'KeyJ', ctrlKey: true });
    expect(document.querySelector('.ask-overlay')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /Ask your knowledge/ }));
    const overlay = document.querySelector('.ask-overlay') as HTMLElement;
    fireEvent.mouseDown(overlay.querySelector('.ask-overlay-panel') as HTMLElement);
    expect(document.querySelector('.ask-overlay')).not.toBeNull();
    fireEvent.mouseDown(overlay);
    expect(document.querySelector('.ask-overlay')).toBeNull();
    // The panel inside logs its own "view.chat"; the frame logs only openings.
    expect(logged().filter((a) => String(a).startsWith('ask.'))).toEqual(['ask.open', 'ask.open', 'ask.open']);
  });

  type Case = [string, string | null, KeyboardEventInit, 'body' | 'input' | 'button', boolean, string[]];
  it.each<Case>([
    ['Space starts a recording', null, { code: 'Space', key: ' ' }, 'body', true, ['recording_start']],
    ['Space stops a running dictation', 'listening', { code: 'Space', key: ' ' }, 'body', true, ['dictation_stop']],
    ['Space does nothing while processing', 'processing', { code: 'Space', key: ' ' }, 'body', true, []],
    ['Space without a model does nothing', null, { code: 'Space', key: ' ' }, 'body', false, []],
    ['Space in a text field does nothing', null, { code: 'Space', key: ' ' }, 'input', true, []],
    ['Space on a button does nothing', null, { code: 'Space', key: ' ' }, 'button', true, []],
    ['Ctrl+Space does nothing', null, { code: 'Space', key: ' ', ctrlKey: true }, 'body', true, []],
    ['Escape cancels a running dictation', 'listening', { code: 'Escape', key: 'Escape' }, 'body', true, ['dictation_cancel']],
    ['Escape does nothing otherwise', 'done', { code: 'Escape', key: 'Escape' }, 'body', true, []],
  ])('%s', async (_, pillState, init, where, models, commands) => {
    answers.startup_check = { asrInstalled: models, accessibility: true, interrupted: [], localReady: true };
    await mount();
    if (pillState) {
      act(() => host.emit('pill-state', { state: pillState, mode: 'dictation', elapsedSeconds: 1, silent: false, silenceBeep: 0 }));
    }
    const target = where === 'body' ? document.body : document.createElement(where);
    if (target !== document.body) document.body.append(target);
    const before = host.calls.length;
    await key(init, target);
    const recording = ['recording_start', 'dictation_stop', 'dictation_cancel'];
    expect(host.calls.slice(before).map((c) => c.name).filter((n) => recording.includes(n))).toEqual(commands);
    if (target !== document.body) target.remove();
  });

  it('leaves a Space the player took to the player', async () => {
    answers.startup_check = { asrInstalled: true, accessibility: true, interrupted: [], localReady: true };
    await mount();
    const player = (e: KeyboardEvent) => e.preventDefault();
    document.addEventListener('keydown', player);
    const before = host.calls.length;
    await key({ code: 'Space', key: ' ' });
    document.removeEventListener('keydown', player);
    expect(host.calls.slice(before).map((c) => c.name)).not.toContain('recording_start');
  });
});
