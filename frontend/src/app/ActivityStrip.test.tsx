import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeHost, removeHost, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { initTexts } from '../i18n';
import { dismissToast, toastSnapshot } from '../toast';
import { ActivityStrip } from './ActivityStrip';

const MB = 1_000_000;
let host: FakeHost;

beforeAll(() => {
  initTexts('en');
});
beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  host = installFakeHost();
  host.answer = (name) => {
    if (name === 'downloads_list') return Promise.resolve([{ id: 'whisper', phase: 'download', received: 50 * MB, total: 100 * MB }]);
    if (name === 'models_overview') return Promise.resolve({ models: [{ model: { id: 'whisper', name: 'Whisper Large' } }] });
    return Promise.resolve(null);
  };
});
afterEach(() => {
  cleanup();
  for (const toast of toastSnapshot()) dismissToast(toast.id);
  removeHost();
  vi.useRealTimers();
});

async function mount(onRefresh = vi.fn()) {
  render(<ActivityStrip onRefresh={onRefresh} />);
  await act(settle);
  return onRefresh;
}

const lineText = () => document.querySelector('.activity-strip-text')?.textContent ?? null;
const progress = (received: number, total: number, id = 'llm', phase = 'download') =>
  act(() => host.emit('model-progress', { id, phase, received, total }));

describe('ActivityStrip', () => {
  it('shows a download that began while it subscribed, read once the subscriptions stand', async () => {
    let begun = false;
    let stand!: () => void;
    const standing = new Promise<void>((resolve) => (stand = resolve));
    host.listenResult = () => standing;
    host.answer = (name) => {
      if (name === 'downloads_list') return Promise.resolve(begun ? [{ id: 'whisper', phase: 'download', received: 40 * MB, total: 100 * MB }] : []);
      if (name === 'models_overview') return Promise.resolve({ models: [{ model: { id: 'whisper', name: 'Whisper Large' } }] });
      return Promise.resolve(null);
    };
    await mount();
    begun = true;
    await progress(40 * MB, 100 * MB, 'whisper');
    await act(async () => {
      stand();
      await settle();
    });
    expect(lineText()).toBe('Downloading Whisper Large · 40 %');
  });

  it('adds events to the loaded downloads and cancels the first one', async () => {
    await mount();
    expect(lineText()).toBe('Downloading Whisper Large · 50 %');
    await progress(30 * MB, 300 * MB);
    expect(lineText()).toBe('Downloading Whisper Large +1 · 20 %');
    expect(Number.parseFloat((document.querySelector('.activity-strip-bar') as HTMLElement).style.width)).toBeCloseTo(20);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(host.calls.at(-1)).toMatchObject({ name: 'model_cancel', args: { id: 'whisper' } });
    await progress(300 * MB, 300 * MB, 'llm', 'done');
    expect(lineText()).toBe('Downloading Whisper Large · 50 %');
  });

  it('shows time left only from a sample more than 800 ms after the first', async () => {
    host.answer = () => Promise.resolve(null);
    await mount();
    await progress(0, 100 * MB);
    act(() => vi.advanceTimersByTime(500));
    await progress(50 * MB, 100 * MB);
    expect(lineText()).toBe('Downloading llm · 50 %');
    act(() => vi.advanceTimersByTime(500));
    // 1,000 ms after the first sample: 60 MB in one second, 40 MB to go.
    await progress(60 * MB, 100 * MB);
    expect(lineText()).toBe('Downloading llm · 60 % · 1 second left');
  });

  it('keeps the bar visible at 3 % and hides everything once nothing runs', async () => {
    host.answer = () => Promise.resolve(null);
    await mount();
    expect(document.querySelector('.activity-strip-body')).toBeNull();
    await progress(0, 100 * MB);
    expect((document.querySelector('.activity-strip-bar') as HTMLElement).style.width).toBe('3%');
    act(() => host.emit('model-installed', { id: 'llm', ok: true }));
    expect(document.querySelector('.activity-strip-body')).toBeNull();
  });

  it.each([
    ['a success', { ok: true }, [['ok', 'Model installed']]],
    ['a failure with message and code', { ok: false, message: 'Disk full', code: 'E-MODEL-03' }, [['bad', 'Disk full (E-MODEL-03)']]],
    ['a download the user cancelled', { ok: false, message: 'download cancelled', code: 'E-MODEL-05' }, []],
    ['a failure without a code', { ok: false, message: 'Disk full', code: null }, []],
  ])('an installation ending in %s toasts accordingly and refreshes', async (_, payload, toasts) => {
    const onRefresh = await mount();
    act(() => host.emit('model-installed', { id: 'whisper', ...payload }));
    expect(toastSnapshot().map((toast) => [toast.tone, toast.text])).toEqual(toasts);
    expect(onRefresh).toHaveBeenCalledTimes(1);
    expect(lineText()).toBeNull();
  });
});
