import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeHost, removeHost, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { refreshBrainStatus, resetBrainStore } from '../brain/store';
import { initTexts } from '../i18n';
import { ConfirmHost, PromptHost, ToastHost, dismissToast } from '../kit';
import { toastSnapshot } from '../toast';
import { KnowledgeSettingsCard, decimalBytes } from './KnowledgeSettingsCard';

let host: FakeHost;
beforeAll(() => {
  initTexts('en');
});
beforeEach(() => {
  resetBrainStore();
  host = installFakeHost('main');
});
afterEach(() => {
  cleanup();
  for (const toast of toastSnapshot()) dismissToast(toast.id);
  removeHost();
  vi.useRealTimers();
});

const called = (name: string) => host.calls.filter((c) => c.name === name);

const on = { enabled: true, ready: true, pending: 0, sources: 12, nodes: 1234, autoInclude: true, missingModels: [] };

function scriptCore(status: Record<string, unknown>) {
  host.answer = (name) => (name === 'brain_status' ? Promise.resolve(status) : Promise.resolve(null));
}

async function mountCard(onOpen = vi.fn()) {
  render(
    <>
      <ToastHost />
      <ConfirmHost />
      <PromptHost />
      <KnowledgeSettingsCard onOpen={onOpen} />
    </>,
  );
  await act(async () => {
    await settle();
  });
  return onOpen;
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const click = async (el: Element) =>
  act(async () => {
    fireEvent.click(el);
    await settle();
    await settle();
  });

describe('knowledge sizes', () => {
  it.each([
    [2_345_000_000, '2.3 GB'],
    [1_000_000_000, '1 GB'],
    [5_250_000, '5.3 MB'],
    [45_600_000, '46 MB'],
    [400, '1 KB'],
    [12_345, '12 KB'],
  ])('%i bytes is %s', (bytes, want) => {
    expect(decimalBytes(bytes)).toBe(want);
  });
});

describe('knowledge card', () => {
  it.each<[string, Record<string, unknown>, string, boolean]>([
    ['ready', on, 'Ready', true],
    ['learning while pending', { ...on, pending: 3 }, 'Learning', true],
    ['off hides the auto switch', { ...on, enabled: false }, 'Off', false],
    ['without autoInclude there is no auto switch', { ...on, autoInclude: undefined }, 'Ready', false],
  ])('%s', async (_, status, badge, auto) => {
    scriptCore(status);
    await mountCard();
    expect(document.querySelector('.kit-card-header')?.textContent).toContain(badge);
    expect(screen.queryByText('Add new recordings automatically') !== null).toBe(auto);
  });

  it('shows the numbers, the missing download size, and opens the knowledge view', async () => {
    scriptCore({ ...on, missingModels: [{ id: 'a', name: 'A', sizeBytes: 1_500_000_000 }, { id: 'b', name: 'B', sizeBytes: 300_000_000 }] });
    const onOpen = await mountCard();
    expect(document.querySelector('[data-row="nodes"]')?.textContent).toBe('1,234');
    expect(document.querySelector('[data-row="storage"]')?.textContent).toBe('1.8 GB for AI components (not downloaded yet)');
    fireEvent.click(button('What is in Vuzodo Davad?'));
    expect(onOpen).toHaveBeenCalledTimes(1);
  });

  it('switching on logs, enables and refreshes the shared status', async () => {
    let status: Record<string, unknown> = { ...on, enabled: false };
    host.answer = (name) => {
      if (name === 'brain_enable') status = { ...on, pending: 5, ready: false };
      return Promise.resolve(name === 'brain_status' ? status : null);
    };
    await mountCard();
    await click(screen.getByRole('switch'));
    expect(called('log_ui').map((c) => c.args)).toContainEqual({ action: 'brain.enable' });
    expect(called('brain_enable')).toHaveLength(1);
    expect(document.querySelector('.kit-card-header')?.textContent).toContain('Learning');
  });

  it('closing the first dialog, or refusing the second, sends no brain_disable and leaves it on', async () => {
    scriptCore(on);
    await mountCard();
    await click(screen.getAllByRole('switch')[0]);
    const prompt = document.querySelector('dialog.kit-prompt') as HTMLDialogElement;
    expect(prompt.textContent).toContain('Switch off Vuzodo Davad?');
    await act(async () => {
      prompt.close();
      await settle();
    });
    expect(screen.getAllByRole('switch')[0].getAttribute('aria-checked')).toBe('true');

    await click(screen.getAllByRole('switch')[0]);
    await click(button('Delete what was learned'));
    const confirm = document.querySelector('.kit-confirm') as HTMLElement;
    expect(confirm.textContent).toContain('Delete what was learned?');
    await click(Array.from(confirm.querySelectorAll('button')).find((b) => b.textContent === 'Cancel') as HTMLButtonElement);
    expect(called('brain_disable')).toHaveLength(0);
    expect(screen.getAllByRole('switch')[0].getAttribute('aria-checked')).toBe('true');
  });

  it.each<[string, boolean, string]>([
    ['Pause', false, 'Vuzodo Davad paused'],
    ['Delete what was learned', true, 'What was learned is deleted'],
  ])('%s disables with deleteLearned %s', async (action, deleteLearned, toast) => {
    scriptCore(on);
    await mountCard();
    await click(screen.getAllByRole('switch')[0]);
    await click(button(action));
    if (deleteLearned) await click(document.querySelector('.kit-confirm .kit-button-danger') as HTMLButtonElement);
    expect(called('brain_disable').map((c) => c.args)).toEqual([{ deleteLearned }]);
    expect(called('log_ui').map((c) => c.args)).toContainEqual({ action: 'brain.disable' });
    expect(screen.getByText(toast)).toBeTruthy();
  });
});

describe('a refused knowledge status', () => {
  it('shows the error instead of loading forever, and still switches off and deletes', async () => {
    let refused = true;
    host.answer = (name) => {
      if (name === 'brain_disable') refused = false;
      if (name !== 'brain_status') return Promise.resolve(null);
      return refused
        ? Promise.reject({ code: 'E-APP-03', message: 'A file is damaged.' })
        : Promise.resolve({ ...on, enabled: false, sources: 0, nodes: 0 });
    };
    await mountCard();
    expect(document.querySelector('.knowledge-skeleton')).toBeNull();
    expect(document.querySelector('[data-row="error"]')?.textContent).toBe('A file is damaged. (E-APP-03)');

    await click(button('Switch off Vuzodo Davad…'));
    await click(button('Delete what was learned'));
    await click(document.querySelector('.kit-confirm .kit-button-danger') as HTMLButtonElement);
    expect(called('brain_disable').map((c) => c.args)).toEqual([{ deleteLearned: true }]);
    expect(document.querySelector('[data-row="error"]')).toBeNull();
    expect(document.querySelector('.kit-card-header')?.textContent).toContain('Off');
  });
});

describe('knowledge status store', () => {
  it('one request at a time, the refreshes asked meanwhile sharing one after it; a failure keeps the old status', async () => {
    let answer: Promise<unknown> = Promise.resolve(on);
    let open = 0;
    let most = 0;
    host.answer = async () => {
      most = Math.max(most, ++open);
      try {
        return await answer;
      } finally {
        open--;
      }
    };
    const [a, b, c] = [refreshBrainStatus(), refreshBrainStatus(), refreshBrainStatus()];
    expect(b).toBe(c);
    expect((await a)?.nodes).toBe(1234);
    expect((await b)?.nodes).toBe(1234);
    expect(called('brain_status')).toHaveLength(2);
    expect(most).toBe(1);
    answer = Promise.reject(new Error('down'));
    expect((await refreshBrainStatus())?.nodes).toBe(1234);
    expect(called('brain_status')).toHaveLength(3);
  });

  it('progress refreshes at most once per 2 s, at once when it ends; changes are debounced by 400 ms', async () => {
    vi.useFakeTimers();
    scriptCore(on);
    await mountCard();
    const count = () => called('brain_status').length;
    const start = count();
    await act(async () => {
      for (let i = 0; i < 5; i++) host.emit('brain-progress', { phase: 'learning', done: i, total: 10 });
      await settle();
    });
    expect(count()).toBe(start);
    await act(async () => {
      vi.advanceTimersByTime(2000);
      await settle();
    });
    expect(count()).toBe(start + 1);
    await act(async () => {
      host.emit('brain-progress', { phase: 'learning', done: 10, total: 10 });
      await settle();
    });
    expect(count()).toBe(start + 2);
    await act(async () => {
      host.emit('knowledge-changed', null);
      vi.advanceTimersByTime(300);
      host.emit('knowledge-changed', null);
      vi.advanceTimersByTime(399);
      await settle();
    });
    expect(count()).toBe(start + 2);
    await act(async () => {
      vi.advanceTimersByTime(1);
      await settle();
    });
    expect(count()).toBe(start + 3);
  });
});
