import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { SettingsView } from '../app/views/SettingsView';
import type { AppInfo, AppSettings } from '../app/types';
import { AppLockCard } from './cards';
import { HotkeyField } from './HotkeysCard';
import {
  SETTINGS_CARDS,
  captureMessage,
  createSaveQueue,
  lockChoice,
  micHintKey,
  nextZone,
  visibleCards,
  type Zone,
} from './settingsText';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

const every = new Set<string>(SETTINGS_CARDS.map((c) => c.id));

describe('settings search', () => {
  it.each([
    ['mic', ['microphone']],
    ['security', ['applock', 'network', 'activity']],
    ['SECURITY', ['applock', 'network', 'activity']],
    ['  licence ', ['about', 'uninstall', 'licences']],
    ['zzz-nothing', []],
  ])('%j', (query, want) => {
    const built = new Set(['hotkeys', 'microphone', 'mode', 'preferences', 'actionbar', 'applock', 'network', 'activity', 'about', 'uninstall', 'licences']);
    expect(visibleCards(query, built)).toEqual(want);
  });

  it('an empty query keeps every built card in page order and skips empty slots', () => {
    expect(visibleCards('', new Set(['licences', 'hotkeys', 'about']))).toEqual(['hotkeys', 'about', 'licences']);
    expect(visibleCards('', every)).toHaveLength(SETTINGS_CARDS.length);
  });
});

describe('save queue', () => {
  it('three quick edits give two saves, the second with the newest draft', async () => {
    const saved: number[] = [];
    const waits: Array<() => void> = [];
    const onSaved = vi.fn();
    const queue = createSaveQueue<number>(
      (d) =>
        new Promise((resolve) => {
          saved.push(d);
          waits.push(() => resolve(d));
        }),
      onSaved,
    );
    queue(1);
    queue(2);
    queue(3);
    expect(saved).toEqual([1]);
    waits[0]();
    await settle();
    expect(saved).toEqual([1, 3]);
    waits[1]();
    await settle();
    expect(saved).toEqual([1, 3]);
    expect(onSaved).toHaveBeenCalledTimes(2);
  });

  it('a failed save gives no saved mark and does not block the next one', async () => {
    const onSaved = vi.fn();
    const queue = createSaveQueue<number>((d) => Promise.resolve(d === 1 ? undefined : d), onSaved);
    queue(1);
    await settle();
    queue(2);
    await settle();
    expect(onSaved).toHaveBeenCalledTimes(1);
  });
});

describe('microphone zone and hints', () => {
  const level = (rmsDbfs: number, zone: string) => ({ meter: 0.5, zone, rmsDbfs });
  it.each<[string, Zone, number, string, Zone, string]>([
    ['−65 dBFS keeps the previous zone', 'green', -65, 'red', 'green', 'mic.hint_green'],
    ['below −70 is no signal', 'green', -75, 'green', 'red', 'mic.hint_none'],
    ['−11 in orange is close to the limit', 'green', -11, 'orange', 'orange', 'mic.hint_loud'],
    ['−30 in orange is quiet', 'green', -30, 'orange', 'orange', 'mic.hint_quiet'],
    ['red above −60 is overloaded', 'green', -3, 'red', 'red', 'mic.hint_clip'],
  ])('%s', (_, previous, rms, zone, wantZone, wantHint) => {
    const next = nextZone(previous, level(rms, zone));
    expect(next).toBe(wantZone);
    expect(micHintKey(true, next, rms)).toBe(wantHint);
  });

  it('without a test the hint is the idle one', () => {
    expect(micHintKey(false, 'red', -90)).toBe('mic.hint_idle');
  });
});

describe('capture and lock rules', () => {
  const captured = (extra: object) => ({ action: 'talk', hotkey: null, rejected: null, usedBy: null, overlap: false, ...extra });
  it.each([
    ['in_use names the slot', captured({ rejected: 'in_use', usedBy: 'command' }), { ok: false, text: 'Already used by “Command”' }],
    ['cancelled is silent', captured({ rejected: 'cancelled' }), null],
    ['a new shortcut is saved', captured({ hotkey: 'Ctrl+Space' }), { ok: true, text: 'Saved ✓' }],
    ['needs_modifier in Linux words', captured({ rejected: 'needs_modifier' }), { ok: false, text: 'Add a modifier: Ctrl, Super, Alt, Shift or Right Ctrl' }],
  ])('%s', (_, event, want) => {
    expect(captureMessage(event)).toEqual(want);
  });

  it.each([
    [30, ''],
    [15, '15'],
    ['60', '60'],
  ])('lock timeout %j selects %j', (minutes, want) => {
    expect(lockChoice(minutes)).toBe(want);
  });

  it('a failed lock_configure shows the previous switch state', async () => {
    host.answer = (name) =>
      name === 'lock_status'
        ? Promise.resolve({ enabled: false, available: true, timeoutMinutes: 30 })
        : Promise.reject({ code: 'E-LOCK-03', message: 'no' });
    render(<AppLockCard />);
    await act(settle);
    fireEvent.click(screen.getByRole('switch'));
    await act(settle);
    expect(host.calls.find((c) => c.name === 'lock_configure')?.args).toEqual({ enabled: true, timeoutMinutes: 30 });
    expect(screen.getByRole('switch').getAttribute('aria-checked')).toBe('false');
  });

  it('a capture ends on blur with hotkey_capture_cancel; another slot\'s event is ignored', async () => {
    render(<HotkeyField action="talk" label="Talk" hint="hint" value="Fn" optional={false} onSaved={() => undefined} onCleared={() => undefined} />);
    await act(settle);
    const button = screen.getByRole('button', { name: 'Change' });
    fireEvent.click(button);
    await act(settle);
    expect(screen.getByText('Press a key …')).toBeTruthy();
    act(() => host.emit('hotkey-captured', { action: 'command', hotkey: 'Ctrl+K', rejected: null, usedBy: null, overlap: false }));
    expect(screen.getByText('Press a key …')).toBeTruthy();
    fireEvent.blur(screen.getByRole('button', { name: 'Cancel' }));
    await act(settle);
    expect(host.calls.map((c) => c.name)).toEqual(['hotkey_capture_start', 'hotkey_capture_cancel']);
    expect(screen.queryByText('Press a key …')).toBeNull();
  });
});

describe('SettingsView', () => {
  const info: AppInfo = { version: '0.3.2', accessibility: true, settings: { hotkey: 'Fn', commandHotkey: 'Ctrl+Alt', inputDevice: null, strictOffline: false } };

  it('a search that hides the microphone card stops a running test; a failed input_devices leaves the default', async () => {
    host.answer = (name) => (name === 'input_devices' ? Promise.reject('no') : Promise.resolve(null));
    render(<SettingsView info={info} focus={null} onSave={(s) => Promise.resolve(s)} onReload={() => Promise.resolve()} onOpen={() => undefined} ready onNavigate={() => undefined} />);
    await act(settle);
    const device = screen.getByRole('combobox', { name: 'Input device' }) as HTMLSelectElement;
    expect(Array.from(device.options).map((o) => o.textContent)).toEqual(['System default']);
    fireEvent.click(screen.getByRole('button', { name: 'Test microphone' }));
    await act(settle);
    expect(screen.getByRole('button', { name: 'Stop test' })).toBeTruthy();
    const before = host.calls.length;
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search settings' }), { target: { value: 'security' } });
    await act(settle);
    expect(host.calls.slice(before).map((c) => c.name)).toContain('mic_test_stop');
    expect(document.querySelector('[data-card="microphone"]')).toBeNull();
  });

  it('a failed save keeps the draft and shows no saved badge', async () => {
    const onSave = vi.fn((_: AppSettings) => Promise.reject({ code: 'E-APP-05', message: 'disk full' }));
    host.answer = () => Promise.resolve(null);
    render(<SettingsView info={info} focus={null} onSave={onSave} onReload={() => Promise.resolve()} onOpen={() => undefined} ready onNavigate={() => undefined} />);
    await act(settle);
    fireEvent.click(screen.getByRole('switch', { name: 'Strictly offline' }));
    await act(settle);
    expect(onSave).toHaveBeenCalledWith({ ...info.settings, strictOffline: true });
    expect(screen.getByRole('switch', { name: 'Strictly offline' }).getAttribute('aria-checked')).toBe('true');
    expect(screen.queryByText('Saved')).toBeNull();
  });
});
