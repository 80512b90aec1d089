import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeHost, removeHost, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { initTexts } from '../i18n';
import { LockScreen } from './LockScreen';
import { useLockState, type LockStatus } from './useLockState';

let host: FakeHost;
let status: LockStatus | null;

beforeAll(() => {
  initTexts('en');
});
beforeEach(() => {
  vi.useFakeTimers();
  status = { available: true, enabled: true, locked: false, timeoutMinutes: 5 };
  host = installFakeHost('main');
  host.answer = (name) => (name === 'lock_status' ? Promise.resolve(status) : Promise.resolve(null));
});

afterEach(() => {
  cleanup();
  removeHost();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const touches = () => host.calls.filter((c) => c.name === 'lock_touch').length;

function Probe() {
  const lock = useLockState();
  return <div data-testid="lock" data-ready={String(lock.ready)} data-locked={String(lock.locked)} />;
}

async function mountProbe() {
  render(<Probe />);
  await act(settle);
}

function activity(kind: 'pointermove' | 'pointerdown' | 'keydown' | 'wheel' = 'pointermove') {
  act(() => {
    window.dispatchEvent(new Event(kind));
  });
}

function advance(ms: number) {
  act(() => {
    vi.advanceTimersByTime(ms);
  });
}

describe('useLockState', () => {
  it('reports activity at most once per 30 s', async () => {
    await mountProbe();
    expect(screen.getByTestId('lock').dataset.ready).toBe('true');
    activity();
    expect(touches()).toBe(1);
    // Continuous movement: one report per period, and only once more than 30 s passed.
    for (let i = 0; i < 30; i++) {
      advance(1000);
      activity(i % 2 ? 'pointermove' : 'wheel');
    }
    expect(touches()).toBe(1);
    advance(1);
    activity('keydown');
    expect(touches()).toBe(2);
  });

  it.each([
    ['off', { enabled: false, locked: false }],
    ['locked', { enabled: true, locked: true }],
    ['unknown', null],
  ])('sends nothing while the lock is %s', async (_name, next) => {
    status = next as LockStatus | null;
    await mountProbe();
    activity('pointerdown');
    advance(40000);
    activity('keydown');
    expect(touches()).toBe(0);
  });

  it('reports at once on the first activity after unlocking', async () => {
    await mountProbe();
    activity();
    expect(touches()).toBe(1);
    act(() => host.emit('lock-changed', { enabled: true, locked: true }));
    expect(screen.getByTestId('lock').dataset.locked).toBe('true');
    advance(5000);
    act(() => host.emit('lock-changed', { enabled: true, locked: false }));
    activity();
    expect(touches()).toBe(2);
  });

  it('asks again when the window gains focus, and counts a failed first ask as no status', async () => {
    host.answer = () => Promise.reject({ code: 'E-APP-01', message: 'no' });
    await mountProbe();
    expect(screen.getByTestId('lock').dataset).toMatchObject({ ready: 'true', locked: 'false' });
    host.answer = () => Promise.resolve({ enabled: true, locked: true });
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await act(settle);
    expect(screen.getByTestId('lock').dataset.locked).toBe('true');
  });
});

describe('LockScreen', () => {
  it('starts one unlock attempt when it appears in a focused window', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const onUnlocked = vi.fn();
    host.answer = (name) => (name === 'lock_unlock' ? Promise.resolve({ enabled: true, locked: false }) : Promise.resolve(null));
    const view = render(<LockScreen onUnlocked={onUnlocked} />);
    await act(settle);
    view.rerender(<LockScreen onUnlocked={onUnlocked} />);
    await act(settle);
    expect(host.calls.filter((c) => c.name === 'lock_unlock')).toHaveLength(1);
    expect(onUnlocked).toHaveBeenCalledWith({ enabled: true, locked: false });
    expect(screen.getByRole('dialog', { name: 'Dovar Ziror is locked' })).toBeTruthy();
  });

  it('makes no attempt of its own without focus, and shows a failure until the next try', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    const onUnlocked = vi.fn();
    let fail = true;
    host.answer = (name) =>
      name !== 'lock_unlock'
        ? Promise.resolve(null)
        : fail
          ? Promise.reject({ code: 'E-LOCK-02', message: 'Authentication failed' })
          : Promise.resolve({ enabled: true, locked: false });
    render(<LockScreen onUnlocked={onUnlocked} />);
    await act(settle);
    expect(host.calls.filter((c) => c.name === 'lock_unlock')).toHaveLength(0);
    const unlock = screen.getByRole('button', { name: 'Unlock with login password' });
    expect(document.activeElement).toBe(unlock);

    fireEvent.click(unlock);
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe('Authentication failed (E-LOCK-02)');
    expect(onUnlocked).not.toHaveBeenCalled();

    fail = false;
    fireEvent.click(unlock);
    expect(screen.queryByRole('alert')).toBeNull();
    await act(settle);
    expect(onUnlocked).toHaveBeenCalledOnce();
  });
});
