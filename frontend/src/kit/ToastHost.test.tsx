import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { dismissToast, showToast, toastSnapshot } from '../toast';
import { initTexts } from '../i18n';
import { Modal } from './Modal';
import { ToastHost } from './ToastHost';

beforeAll(() => {
  initTexts('en');
});
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const toast of toastSnapshot()) dismissToast(toast.id);
  cleanup();
  vi.useRealTimers();
});

const shownTexts = () => [...document.querySelectorAll('.kit-toast-text')].map((node) => node.textContent);

describe('ToastHost', () => {
  it('five toasts in a row leave the last four; an error toast among them stays after the rest have gone', () => {
    render(<ToastHost />);
    act(() => {
      showToast('ok', 'one');
      showToast('neutral', 'two');
      showToast('bad', 'three');
      showToast('ok', 'four');
      showToast('info', 'five');
    });
    expect(shownTexts()).toEqual(['two', 'three', 'four', 'five']);
    act(() => vi.advanceTimersByTime(3500));
    expect(shownTexts()).toEqual(['three']);
    act(() => vi.advanceTimersByTime(60_000));
    expect(shownTexts()).toEqual(['three']);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(shownTexts()).toEqual([]);
  });

  it.each([
    ['bad', 'alert'],
    ['ok', 'check'],
    ['neutral', 'info'],
    ['something else', 'info'],
  ])('a %j toast shows the %s icon', (tone, icon) => {
    render(<ToastHost />);
    act(() => {
      showToast(tone, 'message');
    });
    expect(document.querySelector(`.kit-toast svg[data-icon="${icon}"]`)).not.toBeNull();
  });

  it('runs its action and then removes itself; with an action it lasts 6,000 ms', () => {
    const run = vi.fn();
    render(<ToastHost />);
    act(() => {
      showToast('ok', 'Saved', { label: 'Show', run });
      showToast('ok', 'Kept a while', { label: 'Undo', run: () => {} });
    });
    fireEvent.click(screen.getByRole('button', { name: 'Show' }));
    expect(run).toHaveBeenCalledOnce();
    expect(shownTexts()).toEqual(['Kept a while']);
    act(() => vi.advanceTimersByTime(5999));
    expect(shownTexts()).toEqual(['Kept a while']);
    act(() => vi.advanceTimersByTime(1));
    expect(shownTexts()).toEqual([]);
  });

  it('shows toasts raised before it appeared, and markup as plain text', () => {
    showToast('bad', '<b>x</b>');
    render(<ToastHost />);
    expect(shownTexts()).toEqual(['<b>x</b>']);
    expect(document.querySelector('.kit-toast b')).toBeNull();
  });

  it('lives inside the dialog opened last while dialogs are open, and on the page again once they close', async () => {
    const region = () => document.querySelector('.kit-toasts');
    const where = () => region()?.parentElement?.closest('dialog')?.dataset.name ?? 'page';
    const page = (first: boolean, second: boolean) => (
      <>
        <Modal open={first} className="first" title="First">
          <p>one</p>
        </Modal>
        <Modal open={second} className="second" title="Second">
          <p>two</p>
        </Modal>
        <ToastHost />
      </>
    );
    const { rerender } = render(page(false, false));
    document.querySelector('.first')?.setAttribute('data-name', 'first');
    document.querySelector('.second')?.setAttribute('data-name', 'second');
    act(() => {
      showToast('bad', 'Export failed');
    });
    const settle = () => act(async () => {});
    expect(where()).toBe('page');
    rerender(page(true, false));
    await settle();
    expect(where()).toBe('first');
    rerender(page(true, true));
    await settle();
    expect(where()).toBe('second');
    rerender(page(true, false));
    await settle();
    expect(where()).toBe('first');
    // Still one list, still closable from inside the dialog.
    expect(document.querySelectorAll('.kit-toasts')).toHaveLength(1);
    expect(shownTexts()).toEqual(['Export failed']);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(shownTexts()).toEqual([]);
    rerender(page(false, false));
    await settle();
    expect(where()).toBe('page');
  });
});
