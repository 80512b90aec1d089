import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeHost, removeHost, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { initTexts } from '../i18n';
import { AppActionBar } from './AppActionBar';
import { PillWindow } from './PillWindow';
import { anchorPlacement, nextMeters, INITIAL_METERS } from './model';
import type { PillState } from './types';

function pill(state: string, extra: Partial<PillState> = {}): PillState {
  return { state, mode: 'dictation', elapsedSeconds: 0, silent: false, silenceBeep: 0, ...extra };
}

// Records the frequency of every oscillator the tones start.
const started: number[] = [];
class FakeAudioContext {
  currentTime = 0;
  state = 'running';
  destination = {};
  resume() {
    return Promise.resolve();
  }
  createOscillator() {
    const osc = {
      type: 'sine',
      frequency: { value: 0 },
      connect: () => undefined,
      start: () => started.push(osc.frequency.value),
      stop: () => undefined,
    };
    return osc;
  }
  createGain() {
    const ramp = () => undefined;
    return {
      gain: { setValueAtTime: ramp, linearRampToValueAtTime: ramp, exponentialRampToValueAtTime: ramp },
      connect: () => undefined,
    };
  }
}

let host: FakeHost;

beforeAll(() => {
  initTexts('en');
});

beforeEach(() => {
  vi.useFakeTimers();
  started.length = 0;
  (globalThis as { AudioContext?: unknown }).AudioContext = FakeAudioContext;
  host = installFakeHost('pill');
});

afterEach(() => {
  cleanup();
  removeHost();
  vi.useRealTimers();
  delete (globalThis as { AudioContext?: unknown }).AudioContext;
});

async function mountPill() {
  const view = render(<PillWindow />);
  await act(settle);
  return view;
}

function emit(name: string, payload: unknown) {
  act(() => host.emit(name, payload));
}

function advance(ms: number) {
  act(() => {
    vi.advanceTimersByTime(ms);
  });
}

const phase = () => document.querySelector('.pill-page [data-phase]')?.getAttribute('data-phase') ?? null;
const sent = (name: string) => host.calls.filter((c) => c.name === name);

describe('pill phases', () => {
  it('collapses for 250 ms between listening and processing only', async () => {
    await mountPill();
    emit('pill-state', pill('listening'));
    emit('pill-state', pill('processing'));
    expect(phase()).toBe('collapse');
    expect(screen.queryByText('Processing')).toBeNull();
    advance(249);
    expect(phase()).toBe('collapse');
    advance(1);
    expect(phase()).toBe('processing');
    expect(screen.getByText('Processing')).toBeTruthy();

    // A processing state reached from elsewhere shows at once.
    emit('pill-state', pill('hint', { message: 'x' }));
    emit('pill-state', pill('processing'));
    expect(phase()).toBe('processing');
  });

  it('ends the collapse at once when done follows within 250 ms', async () => {
    await mountPill();
    emit('pill-state', pill('listening'));
    emit('pill-state', pill('processing'));
    advance(100);
    emit('pill-state', pill('done'));
    expect(phase()).toBe('done');
    advance(200);
    expect(phase()).toBe('done');
  });

  it('keeps the buttons enabled only while listening', async () => {
    await mountPill();
    for (const [state, enabled] of [
      ['listening', true],
      ['processing', false],
      ['done', false],
    ] as const) {
      emit('pill-state', pill(state));
      const cancel = screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement;
      const confirm = screen.getByRole('button', { name: 'Insert' }) as HTMLButtonElement;
      expect([state, !cancel.disabled, !confirm.disabled]).toEqual([state, enabled, enabled]);
    }
  });
});

describe('level bars and time', () => {
  it('keeps the last nine levels, never below 0.12', () => {
    let meters: readonly number[] = INITIAL_METERS;
    meters = nextMeters(meters, { meter: 0.5, zone: 'green' });
    meters = nextMeters(meters, { meter: 0.01, zone: 'red' });
    expect(meters).toHaveLength(9);
    expect(meters.slice(-3)).toEqual([0.15, 0.5, 0.12]);
  });

  it('swaps bars and time every 3 s in the pill window after 30 s', async () => {
    await mountPill();
    const shows = () => (document.querySelector('.pill-clock') ? 'time' : 'level');
    emit('pill-state', pill('listening', { elapsedSeconds: 12 }));
    advance(3000);
    expect(shows()).toBe('level');

    emit('pill-state', pill('listening', { elapsedSeconds: 30 }));
    expect(shows()).toBe('level');
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      advance(3000);
      seen.push(shows());
    }
    expect(seen).toEqual(['time', 'level', 'time']);
    expect(screen.getByText('0:30')).toBeTruthy();
  });

  it.each([
    ['recording mode alternates before 30 s', pill('listening', { mode: 'recording', elapsedSeconds: 5 }), 'time'],
    ['a silent pill shows "No sound" instead', pill('listening', { elapsedSeconds: 40, silent: true }), 'silent'],
  ])('%s', async (_name, state, after) => {
    await mountPill();
    emit('pill-state', state);
    advance(3000);
    if (after === 'silent') {
      expect(screen.getByText('No sound')).toBeTruthy();
      expect(document.querySelector('.pill-bars')).toBeNull();
    } else {
      expect(document.querySelector('.pill-clock')).not.toBeNull();
    }
  });

  it('shows the time throughout with reduced motion', async () => {
    const matchMedia = vi.spyOn(window, 'matchMedia').mockImplementation(
      (query: string) =>
        ({
          matches: query.includes('reduce'),
          media: query,
          addEventListener: () => undefined,
          removeEventListener: () => undefined,
        }) as unknown as MediaQueryList,
    );
    await mountPill();
    emit('pill-state', pill('listening', { elapsedSeconds: 45 }));
    const seen: boolean[] = [];
    for (let i = 0; i < 3; i++) {
      seen.push(document.querySelector('.pill-clock') !== null);
      advance(3000);
    }
    expect(seen).toEqual([true, true, true]);
    matchMedia.mockRestore();
  });

  it('shows the time beside the bars in the main window at any length', () => {
    render(<AppActionBar pill={pill('listening', { elapsedSeconds: 3 })} hotkey="Fn" modelsReady onLoadModels={() => {}} />);
    expect(document.querySelector('.pill-bars')).not.toBeNull();
    expect(screen.getByText('0:03')).toBeTruthy();
    advance(3000);
    expect(document.querySelector('.pill-bars')).not.toBeNull();
    expect(screen.getByText('0:03')).toBeTruthy();
  });

  it('follows "pill-level" in the bars', async () => {
    await mountPill();
    emit('pill-state', pill('listening'));
    emit('pill-level', { meter: 0.8, zone: 'red' });
    const bars = document.querySelectorAll<HTMLElement>('.pill-bar');
    expect(bars[8].style.transform).toBe('scaleY(0.8)');
    expect(bars[0].style.transform).toBe('scaleY(0.15)');
    expect(document.querySelector('.pill-bars')?.getAttribute('data-zone')).toBe('red');
  });
});

describe('tones', () => {
  const START = [660, 990];
  const SILENCE = [880, 880];
  const DONE = [1180];

  it.each([
    ['start once when listening begins', [pill('listening'), pill('listening', { elapsedSeconds: 1 })], START],
    [
      'silence once per increase of silenceBeep',
      [
        pill('listening'),
        pill('listening', { silent: true, silenceBeep: 1 }),
        pill('listening', { silent: true, silenceBeep: 1, elapsedSeconds: 2 }),
        pill('listening', { silent: true, silenceBeep: 1, elapsedSeconds: 3 }),
        pill('listening', { silent: true, silenceBeep: 2 }),
      ],
      [...START, ...SILENCE, ...SILENCE],
    ],
    ['no silence tone while not silent', [pill('listening', { silenceBeep: 3 })], START],
    ['done once', [pill('processing'), pill('done'), pill('done', { vorgangId: 'a' })], DONE],
  ])('%s', async (_name, states, expected) => {
    await mountPill();
    for (const s of states) emit('pill-state', s);
    expect(started).toEqual(expected);
  });

  it('draws without tones when the audio output cannot start', async () => {
    (globalThis as { AudioContext?: unknown }).AudioContext = class {
      constructor() {
        throw new Error('no device');
      }
    };
    await mountPill();
    emit('pill-state', pill('listening'));
    expect(phase()).toBe('listening');
  });
});

describe('pill window lifecycle', () => {
  it.each([
    ['without a saved recording', null, 1200],
    ['with a saved recording', 'rec-1', 16000],
  ])('dismisses done %s after its delay', async (_name, id, ms) => {
    await mountPill();
    emit('pill-state', pill('done', { vorgangId: id }));
    advance(ms - 1);
    expect(sent('pill_dismiss')).toHaveLength(0);
    advance(1);
    expect(sent('pill_dismiss')).toHaveLength(1);
  });

  it('cancels the automatic dismissal on a newer record', async () => {
    await mountPill();
    emit('pill-state', pill('done'));
    advance(600);
    emit('pill-state', pill('listening'));
    advance(20000);
    expect(sent('pill_dismiss')).toHaveLength(0);
  });

  it('leaves 250 ms after idle, unless a record arrives meanwhile', async () => {
    await mountPill();
    emit('pill-state', pill('hint', { message: 'Nothing heard' }));
    emit('pill-state', pill('idle'));
    expect(document.querySelector('.pill-leaving')).not.toBeNull();
    advance(250);
    expect(phase()).toBeNull();

    emit('pill-state', pill('listening'));
    emit('pill-state', pill('idle'));
    advance(100);
    emit('pill-state', pill('listening', { elapsedSeconds: 1 }));
    advance(1000);
    expect(phase()).toBe('listening');
    expect(document.querySelector('.pill-leaving')).toBeNull();
  });

  it('shows the answer of pill_state at start', async () => {
    host.answer = (name) => Promise.resolve(name === 'pill_state' ? pill('ready') : null);
    await mountPill();
    expect(sent('pill_state')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Start recording' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Start recording' }));
    expect(sent('bar_start_hands_free')).toHaveLength(1);
  });

  it.each([
    ['error', true],
    ['hint', true],
    ['not-inserted', true],
    ['listening', false],
    ['done', false],
  ])('Escape in %s dismisses: %s', async (state, dismisses) => {
    await mountPill();
    emit('pill-state', pill(state, { message: 'm' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(sent('pill_dismiss')).toHaveLength(dismisses ? 1 : 0);
  });

  it('shows an HTML-looking message as text', async () => {
    await mountPill();
    emit('pill-state', pill('error', { message: '<img src=x onerror=alert(1)><b>bold</b>' }));
    const message = screen.getByRole('button', { name: '<img src=x onerror=alert(1)><b>bold</b>' });
    expect(message.textContent).toBe('<img src=x onerror=alert(1)><b>bold</b>');
    expect(message.getAttribute('title')).toBe('<img src=x onerror=alert(1)><b>bold</b>');
    expect(document.querySelector('.pill-page img, .pill-page b')).toBeNull();
  });

  it('offers copy on not-inserted and turns into a check', async () => {
    await mountPill();
    emit('pill-state', pill('not-inserted', { vorgangId: 'rec-9', action: 'copy' }));
    expect(screen.getByText('No text field found')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    expect(sent('pill_copy').map((c) => c.args)).toEqual([{ id: 'rec-9' }]);
    expect(screen.getByText('Copied ✓')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Copy' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('offers the model download from an error with action load-models', async () => {
    await mountPill();
    emit('pill-state', pill('error', { message: 'No model', action: 'load-models' }));
    fireEvent.click(screen.getByRole('button', { name: 'Load models' }));
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(sent('pill_load_models')).toHaveLength(1);
    expect(sent('pill_dismiss')).toHaveLength(1);
  });

  it('reports the capsule box on state and anchor changes, and an empty one without a capsule', async () => {
    const box = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return { x: 24, y: 40, width: this.getAttribute('data-phase') === 'ready' ? 120 : 260, height: 48 } as DOMRect;
    });
    await mountPill();
    emit('pill-state', pill('ready'));
    emit('pill-state', pill('listening'));
    emit('pill-state', pill('listening', { elapsedSeconds: 1 }));
    emit('pill-anchor', 'top-left');
    const none = { x: 0, y: 0, width: 0, height: 0 };
    expect(sent('pill_bounds').map((c) => c.args)).toEqual([
      none,
      { x: 24, y: 40, width: 120, height: 48 },
      { x: 24, y: 40, width: 260, height: 48 },
      { x: 24, y: 40, width: 260, height: 48 },
    ]);
    expect(document.querySelector('.pill-page')?.getAttribute('data-anchor')).toBe('top-left');
    emit('pill-state', pill('idle'));
    advance(250);
    expect(sent('pill_bounds').at(-1)?.args).toEqual(none);
    box.mockRestore();
  });

  it('sends pill_menu on a right click and keeps the page menu away', async () => {
    await mountPill();
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    act(() => {
      document.querySelector('.pill-page')!.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(sent('pill_menu')).toHaveLength(1);
  });

  it.each([
    ['top-left', 'flex-start', 'flex-start'],
    ['top-center', 'center', 'flex-start'],
    ['bottom-right', 'flex-end', 'flex-end'],
    ['bottom-center', 'center', 'flex-end'],
  ] as const)('places anchor %s', (anchor, justifyContent, alignItems) => {
    expect(anchorPlacement(anchor)).toEqual({ justifyContent, alignItems });
  });
});

describe('main window action bar', () => {
  function Bar(props: { pill: PillState | null; modelsReady?: boolean; onOpen?: (id: string) => void }) {
    return (
      <AppActionBar
        pill={props.pill}
        hotkey="Fn"
        modelsReady={props.modelsReady ?? true}
        onOpen={props.onOpen}
        onLoadModels={() => {}}
      />
    );
  }

  it('keeps "Saved · Open" for 4 s after the core reset the pill', () => {
    const onOpen = vi.fn();
    const view = render(<Bar pill={pill('done', { vorgangId: 'rec-1' })} onOpen={onOpen} />);
    view.rerender(<Bar pill={pill('idle')} onOpen={onOpen} />);
    view.rerender(<Bar pill={pill('ready')} onOpen={onOpen} />);
    advance(3999);
    expect(screen.getByRole('button', { name: 'Saved · Open' })).toBeTruthy();
    advance(1);
    expect(screen.queryByRole('button', { name: 'Saved · Open' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Start recording' })).toBeTruthy();
  });

  it.each([
    ['a command-mode answer', pill('done', { vorgangId: 'rec-1', mode: 'command' })],
    ['a result without a saved recording', pill('done')],
  ])('does not linger after %s', (_name, done) => {
    const view = render(<Bar pill={done} onOpen={() => {}} />);
    view.rerender(<Bar pill={pill('idle')} onOpen={() => {}} />);
    expect(document.querySelector('[data-phase]')?.getAttribute('data-phase')).toBe('ready');
  });

  it('ends the linger on listening, on open and on dismiss', () => {
    const onOpen = vi.fn();
    const view = render(<Bar pill={pill('done', { vorgangId: 'rec-1' })} onOpen={onOpen} />);
    view.rerender(<Bar pill={pill('idle')} onOpen={onOpen} />);
    view.rerender(<Bar pill={pill('listening')} onOpen={onOpen} />);
    view.rerender(<Bar pill={pill('idle')} onOpen={onOpen} />);
    expect(screen.queryByRole('button', { name: 'Saved · Open' })).toBeNull();

    view.rerender(<Bar pill={pill('done', { vorgangId: 'rec-2' })} onOpen={onOpen} />);
    view.rerender(<Bar pill={pill('idle')} onOpen={onOpen} />);
    fireEvent.click(screen.getByRole('button', { name: 'Saved · Open' }));
    expect(onOpen).toHaveBeenCalledWith('rec-2');
    expect(screen.queryByRole('button', { name: 'Saved · Open' })).toBeNull();
  });

  it('offers only "Load models" without a recognition model', () => {
    const onLoadModels = vi.fn();
    render(<AppActionBar pill={null} hotkey="Fn" modelsReady={false} onLoadModels={onLoadModels} />);
    const buttons = screen.getAllByRole('button');
    expect(buttons.map((b) => b.textContent)).toEqual(['Load models']);
    fireEvent.click(buttons[0]);
    expect(onLoadModels).toHaveBeenCalledOnce();
  });

  it('starts a recording from the ready bar', () => {
    render(<Bar pill={pill('ready')} />);
    fireEvent.click(screen.getByRole('button', { name: 'Start recording' }));
    expect(sent('recording_start')).toHaveLength(1);
    expect(screen.getByText('or hold:')).toBeTruthy();
  });
});
