import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeHost, removeHost, settle, type FakeHost } from '../../bridge/fakeHost.test-support';
import { initTexts } from '../../i18n';
import { CHECK_INTERVAL_MS, OnboardingView } from './OnboardingView';

let host: FakeHost;
beforeAll(() => {
  initTexts('en');
});
beforeEach(() => {
  host = installFakeHost('main');
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  removeHost();
  vi.useRealTimers();
});

describe('OnboardingView', () => {
  it('a failed check keeps the last answer; each entry of the models step installs again', async () => {
    let answer: Promise<unknown> = Promise.resolve({ accessibility: true, microphone: false, hotkeys: false, localReady: false });
    host.answer = (name) => (name === 'startup_check' ? answer : Promise.resolve(null));
    render(<OnboardingView info={{ version: '1', settings: { hotkey: 'Fn+Space' } }} onDone={() => Promise.resolve()} />);
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    const granted = () => Array.from(document.querySelectorAll<HTMLElement>('.permission-row')).map((r) => r.dataset.granted);
    expect(granted()).toEqual(['true', 'false', 'false']);
    answer = Promise.reject({ code: 'E-APP-01', message: 'no' });
    await act(async () => {
      vi.advanceTimersByTime(CHECK_INTERVAL_MS);
      await settle();
    });
    expect(granted()).toEqual(['true', 'false', 'false']);
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await act(settle);
    expect(host.calls.filter((c) => c.name === 'models_install_recommended')).toHaveLength(2);
    // Without recognition the step can still be left, and says what is missing.
    expect(screen.queryByRole('button', { name: 'Next' })).toBeNull();
    expect((screen.getByRole('button', { name: 'Continue without speech recognition' }) as HTMLButtonElement).disabled).toBe(false);
    expect(document.querySelector('.onboarding-skip-note')?.textContent).toContain('Speech recognition is not loaded yet');
    answer = Promise.resolve({ accessibility: true, microphone: true, hotkeys: true, localReady: true });
    await act(async () => {
      vi.advanceTimersByTime(CHECK_INTERVAL_MS);
      await settle();
    });
    expect(document.querySelector('.onboarding-skip-note')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    // Another shortcut than Fn: the key combination alone.
    expect(document.querySelector('.keyboard-art')).toBeNull();
    expect(screen.getByRole('button', { name: "Let's go" })).toBeTruthy();
  });
});
