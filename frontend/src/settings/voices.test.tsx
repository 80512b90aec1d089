import { describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { ToastHost } from '../kit';
import { DedivRecognitionCard } from './VoicesCard';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

const called = (name: string) => host.calls.filter((c) => c.name === name);
const stops = () => called('dediv_enroll_stop').map((c) => c.args);

interface Script {
  on?: boolean;
  people?: unknown;
  start?: () => Promise<unknown>;
}

function scriptCore({ on = true, people = [], start }: Script = {}) {
  host.answer = (name, args) => {
    switch (name) {
      case 'app_info':
        return Promise.resolve({ settings: { dedivRecognition: on } });
      case 'people_list':
        return people instanceof Error ? Promise.reject(people) : Promise.resolve(people);
      case 'dediv_enroll_start':
        return start ? start() : Promise.resolve(null);
      case 'dediv_enroll_stop':
        return Promise.resolve(args?.save ? { id: 'p1', firstName: args.firstName, lastName: args.lastName, isMe: true } : null);
      case 'dediv_recognition_set':
        return Promise.resolve({ dedivRecognition: args?.enabled });
      default:
        return Promise.resolve(null);
    }
  };
}

async function mountCard() {
  const view = render(
    <>
      <ToastHost />
      <DedivRecognitionCard />
    </>,
  );
  await act(async () => {
    await settle();
  });
  return view;
}

const tick = async (ms: number) =>
  act(async () => {
    vi.advanceTimersByTime(ms);
    await settle();
  });

async function startSample() {
  fireEvent.change(screen.getByPlaceholderText('First name'), { target: { value: 'Anna' } });
  fireEvent.change(screen.getByPlaceholderText('Last name'), { target: { value: 'Berger' } });
  await act(async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Record voice sample' }));
    await settle();
  });
}

describe('voice sample', () => {
  it('done is disabled at 9 s, enabled at 10 s, and the level moves the meter', async () => {
    vi.useFakeTimers();
    scriptCore();
    await mountCard();
    await startSample();
    act(() => host.emit('dediv-enroll-level', 0.6));
    expect(document.querySelectorAll('.kit-level-segment[class*="kit-lit-"]').length).toBeGreaterThan(0);
    await tick(9000);
    const done = () => screen.getByRole('button', { name: 'Done' }) as HTMLButtonElement;
    expect(done().disabled).toBe(true);
    expect(screen.getByText('Keep reading … 11 s')).toBeTruthy();
    await tick(1000);
    expect(done().disabled).toBe(false);
  });

  it('at 20 s exactly one stop with save true and the typed names is sent, even with done pressed at once', async () => {
    vi.useFakeTimers();
    scriptCore();
    await mountCard();
    await startSample();
    await tick(19000);
    await act(async () => {
      vi.advanceTimersByTime(1000);
      fireEvent.click(screen.getByRole('button', { name: 'Done' }));
      await settle();
    });
    expect(stops()).toEqual([{ save: true, firstName: 'Anna', lastName: 'Berger' }]);
    expect(screen.getByText('Voice of Anna saved')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Record again' })).toBeTruthy();
    await tick(5000);
    expect(stops()).toHaveLength(1);
  });

  it('cancel stops without saving', async () => {
    vi.useFakeTimers();
    scriptCore();
    await mountCard();
    await startSample();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
      await settle();
    });
    expect(stops()).toEqual([{ save: false, firstName: 'Anna', lastName: 'Berger' }]);
  });

  it('unmounting while running sends a stop with save false', async () => {
    vi.useFakeTimers();
    scriptCore();
    const view = await mountCard();
    await startSample();
    view.unmount();
    expect(stops()).toEqual([{ save: false, firstName: '', lastName: '' }]);
  });

  it('unmounting while the start is pending sends a stop after it resolves', async () => {
    let resolve: (v: unknown) => void = () => undefined;
    scriptCore({ start: () => new Promise((r) => (resolve = r)) });
    const view = await mountCard();
    await startSample();
    view.unmount();
    expect(stops()).toHaveLength(0);
    await act(async () => {
      resolve(null);
      await settle();
    });
    expect(stops()).toEqual([{ save: false, firstName: '', lastName: '' }]);
  });

  it('an error at start stays idle', async () => {
    scriptCore({ start: () => Promise.reject({ code: 'E-DEDIV-01', message: 'No microphone' }) });
    await mountCard();
    await startSample();
    expect(screen.getByText(/E-DEDIV-01/)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Done' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Record voice sample' })).toBeTruthy();
  });

  it.each<[string, unknown, boolean, string]>([
    ['no own person asks for names; start needs a first name', [], true, 'Record voice sample'],
    ['a failing people_list asks for names', new Error('x'), true, 'Record voice sample'],
    ['an own person skips the names', [{ id: 'p9', firstName: 'Anna', lastName: 'B', isMe: true }, { id: 'p2', firstName: 'Bo', isMe: false }], false, 'Record again'],
  ])('%s', async (_, people, asks, button) => {
    scriptCore({ people });
    await mountCard();
    expect(screen.queryByPlaceholderText('First name') !== null).toBe(asks);
    const start = screen.getByRole('button', { name: button }) as HTMLButtonElement;
    expect(start.disabled).toBe(asks);
    if (asks) {
      fireEvent.change(screen.getByPlaceholderText('First name'), { target: { value: '   ' } });
      expect(start.disabled).toBe(true);
      fireEvent.change(screen.getByPlaceholderText('First name'), { target: { value: 'Anna' } });
      expect(start.disabled).toBe(false);
    } else {
      expect(screen.getByText('Anna, read a short text aloud to refresh your voice.')).toBeTruthy();
    }
  });
});

describe('recognition switch', () => {
  it('turning on goes through the consent; Escape leaves it off', async () => {
    scriptCore({ on: false });
    await mountCard();
    expect(screen.queryByText('Your voice')).toBeNull();
    fireEvent.click(screen.getByRole('switch'));
    const dialog = document.querySelector('dialog[open]') as HTMLDialogElement;
    expect(dialog.textContent).toContain('Turn on voice recognition?');
    await act(async () => {
      dialog.close();
      await settle();
    });
    expect(called('dediv_recognition_set')).toHaveLength(0);
    expect(screen.getByRole('switch').getAttribute('aria-checked')).toBe('false');

    fireEvent.click(screen.getByRole('switch'));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Turn on' }));
      await settle();
    });
    expect(called('dediv_recognition_set')[0].args).toEqual({ enabled: true, delete: false });
    expect(screen.getByRole('switch').getAttribute('aria-checked')).toBe('true');
    expect(screen.getByText('Voice recognition is on')).toBeTruthy();
    expect(screen.getByText('Your voice')).toBeTruthy();
  });

  it.each([
    ['Delete voices', true, 'Voice recognition is off, voices deleted'],
    ['Keep voices', false, 'Voice recognition is off, voices kept'],
  ])('off with %s', async (button, deletePrints, toast) => {
    scriptCore();
    await mountCard();
    fireEvent.click(screen.getByRole('switch'));
    await act(async () => void (await settle()));
    expect(document.activeElement?.textContent).toBe('Delete voices');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: button }));
      await settle();
    });
    expect(called('dediv_recognition_set')[0].args).toEqual({ enabled: false, delete: deletePrints });
    expect(screen.getByRole('switch').getAttribute('aria-checked')).toBe('false');
    expect(screen.getByText(toast)).toBeTruthy();
  });

  it('a failing app_info shows the switch off; a failing set keeps it and closes the dialog', async () => {
    scriptCore();
    host.answer = ((inner) => (name: string, args?: Record<string, unknown>) =>
      name === 'dediv_recognition_set' ? Promise.reject({ code: 'E-APP-03', message: 'bad' }) : inner(name, args))(host.answer);
    await mountCard();
    fireEvent.click(screen.getByRole('switch'));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Keep voices' }));
      await settle();
    });
    expect(screen.getByText(/E-APP-03/)).toBeTruthy();
    expect(screen.getByRole('switch').getAttribute('aria-checked')).toBe('true');
    expect(document.querySelector('dialog[open]')).toBeNull();
    cleanup();

    host.answer = (name) => (name === 'app_info' ? Promise.reject(new Error('x')) : Promise.resolve([]));
    await mountCard();
    expect(screen.getByRole('switch').getAttribute('aria-checked')).toBe('false');
  });
});
