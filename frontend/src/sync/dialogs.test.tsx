import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { toastSnapshot } from '../toast';
import { JoinVaultDialog } from './JoinVaultDialog';
import { PairingRequestsSection } from './PairingRequestsSection';
import { RecoveryWordsDialog } from './RecoveryWordsDialog';
import { createSequencer } from './sequence';
import { drawWordNumbers, type RandomFill } from './wordNumbers';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

type Answer = unknown | ((args: Record<string, unknown> | undefined) => unknown);
// Answers by command name: a value, a function of the arguments, or an Error to reject with.
function script(answers: Record<string, Answer>) {
  host.answer = (name, args) => {
    const a = answers[name];
    const value = typeof a === 'function' ? (a as (x: unknown) => unknown)(args) : a;
    if (value instanceof Error) return Promise.reject({ code: 'E-SYNC-01', message: value.message });
    return Promise.resolve(value ?? null);
  };
}
const called = (name: string) => host.calls.filter((c) => c.name === name);
const toasts = () => toastSnapshot().map((t) => `${t.tone}:${t.text}`);
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const press = async (name: string) => {
  fireEvent.click(button(name));
  await act(settle);
};
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
/** What the browser does on Escape. */
const escape = () => act(() => document.querySelector('dialog')!.close());

// A small seeded generator (xorshift32), so that a run is repeatable.
function seeded(seed: number): RandomFill {
  let x = seed >>> 0 || 1;
  return (buffer) => {
    for (let i = 0; i < buffer.length; i++) {
      x ^= x << 13;
      x ^= x >>> 17;
      x ^= x << 5;
      buffer[i] = x >>> 0;
    }
  };
}

const WORDS = Array.from({ length: 24 }, (_, i) => `wort${i + 1}`);

describe('recovery word numbers', () => {
  it('1,000 openings ask three distinct ascending numbers in 1–24, each number in turn', () => {
    const fill = seeded(20260);
    const seen = new Set<number>();
    for (let i = 0; i < 1000; i++) {
      const n = drawWordNumbers(fill);
      expect(n).toHaveLength(3);
      expect(n[0] < n[1] && n[1] < n[2]).toBe(true);
      expect(n[0] >= 1 && n[2] <= 24).toBe(true);
      n.forEach((v) => seen.add(v));
    }
    expect(seen.size).toBe(24);
  });

  it('rejects the draws at the top of the range that would favour low numbers', () => {
    // 2^32 - 1 lies above the last whole multiple of 24; taken, it would give 16.
    const values = [0xffffffff, 0xfffffff0, 23, 23, 0, 47];
    const fill: RandomFill = (buffer) => {
      for (let i = 0; i < buffer.length; i++) buffer[i] = values.shift() ?? 1;
    };
    expect(drawWordNumbers(fill)).toEqual([1, 2, 24]);
  });
});

describe('RecoveryWordsDialog', () => {
  // Numbers 3, 9 and 17 from a fixed source.
  const fixed: RandomFill = (buffer) => {
    const v = [2, 8, 16];
    for (let i = 0; i < buffer.length; i++) buffer[i] = v[i] ?? 0;
  };
  async function open(check: Answer) {
    script({ sync_recovery_check: check });
    const onClose = vi.fn();
    render(<RecoveryWordsDialog words={WORDS} onClose={onClose} random={fixed} />);
    await act(settle);
    return onClose;
  }
  const inputs = () => [...document.querySelectorAll<HTMLInputElement>('input[data-word]')];
  const type = (index: number, value: string) =>
    fireEvent.change(document.querySelector(`input[data-word="${index}"]`)!, { target: { value } });

  it('shows the 24 words numbered, then asks the drawn numbers with the browser helpers off', async () => {
    await open(true);
    const items = [...document.querySelectorAll('.sync-recovery-word')].map((li) => li.textContent);
    expect(items).toEqual(WORDS.map((w, i) => `${i + 1}${w}`));
    await press('I have written down the words');
    expect(screen.getByText('Word 3')).toBeTruthy();
    expect(inputs().map((i) => i.dataset.word)).toEqual(['3', '9', '17']);
    for (const input of inputs()) {
      expect(['autocomplete', 'spellcheck', 'autocapitalize', 'autocorrect'].map((a) => input.getAttribute(a))).toEqual([
        'off',
        'false',
        'off',
        'off',
      ]);
    }
  });

  it.each([
    ['false: the wrong line, the inputs kept', false, 'That does not match yet. Have another look at your note.', false],
    ['true: the toast and closed', true, null, true],
  ])('%s', async (_, answer, line, closes) => {
    const onClose = await open(answer);
    await press('I have written down the words');
    type(9, 'wort9');
    type(3, 'wort3');
    await press('Check');
    // Ascending, and the untouched input as an empty word.
    expect(called('sync_recovery_check')[0].args).toEqual({
      answers: [
        { index: 3, word: 'wort3' },
        { index: 9, word: 'wort9' },
        { index: 17, word: '' },
      ],
    });
    if (line) {
      expect(screen.getByText(line).className).toContain('sync-error');
      expect(inputs().map((i) => i.value)).toEqual(['wort3', 'wort9', '']);
      expect(onClose).not.toHaveBeenCalled();
    }
    if (closes) {
      expect(onClose).toHaveBeenCalledWith(true);
      expect(toasts()).toContain('ok:Thank you. Only you have the key now.');
    }
  });

  it('keeps the typed words across Back, and a failed check only toasts', async () => {
    const onClose = await open(new Error('offline'));
    await press('I have written down the words');
    type(17, 'wort17');
    await press('Back');
    await press('I have written down the words');
    expect(inputs().map((i) => i.value)).toEqual(['', '', 'wort17']);
    await press('Check');
    expect(toasts()).toEqual(['bad:offline (E-SYNC-01)']);
    expect(screen.queryByText('That does not match yet. Have another look at your note.')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([
    ['a downloads folder', '/home/ada/Downloads', '/tmp/sheet.pdf', '/home/ada/Downloads/Dovar-Recovery-Key.pdf'],
    ['a failed downloads_dir: the bare name', new Error('none'), '/tmp/sheet.pdf', 'Dovar-Recovery-Key.pdf'],
    ['a cancelled dialog writes nothing', '/d', null, '/d/Dovar-Recovery-Key.pdf'],
  ])('Save as PDF with %s', async (_, dir, chosen, defaultPath) => {
    const shell: { op: string; args: unknown }[] = [];
    host.shell = (op, args) => {
      shell.push({ op, args });
      return Promise.resolve(chosen);
    };
    script({ downloads_dir: dir, sync_recovery_pdf: null });
    render(<RecoveryWordsDialog words={WORDS} onClose={() => undefined} random={fixed} />);
    await press('Save as PDF');
    await act(settle);
    expect(shell).toEqual([
      { op: 'dialog.save', args: { title: expect.any(String), defaultPath, filters: [{ name: 'PDF', extensions: ['pdf'] }] } },
    ]);
    expect(called('sync_recovery_pdf').map((c) => c.args)).toEqual(chosen ? [{ path: chosen }] : []);
    if (chosen) expect(toasts()).toEqual(['ok:PDF saved. Print it and delete the file afterwards.']);
  });
});

describe('the sequencer of polls', () => {
  it('drops an answer older than one applied, and everything after stop', async () => {
    const s = createSequencer();
    const applied: string[] = [];
    const resolvers: ((v: string) => void)[] = [];
    const call = () => new Promise<string>((r) => resolvers.push(r));
    s.run(call, (v) => applied.push(v));
    s.run(call, (v) => applied.push(v));
    s.run(call, (v) => applied.push(v));
    resolvers[1]('second');
    await settle();
    resolvers[0]('first');
    resolvers[2]('third');
    await settle();
    s.run(call, (v) => applied.push(v));
    s.stop();
    resolvers[3]('late');
    await settle();
    expect(applied).toEqual(['second', 'third']);
  });
});

const request = (extra: Record<string, unknown> = {}) => ({
  id: 'r1',
  name: 'Laptop',
  kind: 'desktop',
  state: 'answered',
  uri: null,
  code: null,
  expiresMs: 0,
  ...extra,
});

describe('pairing on the trusted device', () => {
  async function mountList(answers: Record<string, Answer>) {
    vi.useFakeTimers();
    script({ sync_pair_requests: [request({ state: 'waiting' })], sync_pair_answer: request(), ...answers });
    render(<PairingRequestsSection />);
    await act(settle);
    await press('Check');
  }

  it('checks every 1,500 ms until a code comes, then compares', async () => {
    let checks = 0;
    await mountList({ sync_pair_check: () => request(++checks >= 3 ? { code: '004217' } : {}) });
    expect(called('log_ui').map((c) => c.args)).toEqual([{ action: 'sync.pair_answer' }]);
    expect(screen.getByText('Waiting for the new device …')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Codes match – add' })).toBeNull();
    await tick(1499);
    expect(called('sync_pair_check')).toHaveLength(0);
    await tick(1);
    expect(called('sync_pair_check').map((c) => c.args)).toEqual([{ id: 'r1' }]);
    await tick(3000);
    expect(screen.getByText('004 217')).toBeTruthy();
    await tick(6000);
    expect(called('sync_pair_check')).toHaveLength(3);
  });

  it('a failed check toasts and closes the dialog', async () => {
    await mountList({ sync_pair_check: new Error('keys differ') });
    await tick(1500);
    expect(toasts()).toEqual(['bad:keys differ (E-SYNC-01)']);
    expect(document.querySelector('dialog')).toBeNull();
    await tick(3000);
    expect(called('sync_pair_check')).toHaveLength(1);
  });

  it.each([
    ['approve', 'Codes match – add', 'sync_pair_approve', null, 'ok:Device added'],
    ['a failed approve', 'Codes match – add', 'sync_pair_approve', new Error('gone'), 'bad:gone (E-SYNC-01)'],
    ['decline', 'Decline', 'sync_pair_reject', null, 'ok:Pairing declined'],
    ['a failed decline', 'Decline', 'sync_pair_reject', new Error('gone'), 'bad:gone (E-SYNC-01)'],
  ])('%s closes the dialog and reloads the list', async (_, label, command, outcome, toast) => {
    await mountList({ sync_pair_answer: request({ code: '123456' }), [command]: outcome });
    const before = called('sync_pair_requests').length;
    await press(label);
    expect(called(command).map((c) => c.args)).toEqual([{ id: 'r1' }]);
    expect(document.querySelector('dialog')).toBeNull();
    expect(called('sync_pair_requests').length).toBe(before + 1);
    expect(toasts()).toEqual([toast]);
  });

  it.each([
    ['approve', 'Codes match – add', 'sync_pair_approve'],
    ['decline', 'Decline', 'sync_pair_reject'],
  ])('while %s runs, neither button can be pressed', async (_, label, command) => {
    let release!: (v: unknown) => void;
    await mountList({ sync_pair_answer: request({ code: '123456' }), [command]: () => new Promise((r) => (release = r)) });
    await press(label);
    const buttons = ['Decline', 'Codes match – add'].map((name) => screen.getByRole('button', { name }) as HTMLButtonElement);
    expect(buttons.map((b) => b.disabled)).toEqual([true, true]);
    fireEvent.click(buttons[0]);
    fireEvent.click(buttons[1]);
    expect(called('sync_pair_approve').length + called('sync_pair_reject').length).toBe(1);
    await act(async () => release(null));
    await act(settle);
    expect(document.querySelector('dialog')).toBeNull();
  });

  it('Escape only closes: nothing is sent, and the checks stop', async () => {
    await mountList({ sync_pair_check: request() });
    const sent = host.calls.length;
    escape();
    await tick(4500);
    expect(host.calls.slice(sent)).toEqual([]);
  });

  it('reloads the list on "sync-pairing"', async () => {
    vi.useFakeTimers();
    script({ sync_pair_requests: [] });
    render(<PairingRequestsSection />);
    await act(settle);
    expect(screen.getByText(/No device wants to pair right now/)).toBeTruthy();
    script({ sync_pair_requests: [request({ name: 'Tablet' })] });
    act(() => host.emit('sync-pairing', null));
    await act(settle);
    expect(screen.getByText('“Tablet” wants to pair')).toBeTruthy();
  });
});

describe('pairing on the new device', () => {
  async function mountJoin(answers: Record<string, Answer>) {
    vi.useFakeTimers();
    script(answers);
    const onClose = vi.fn();
    render(<JoinVaultDialog onClose={onClose} />);
    await press('Pair with another device');
    return onClose;
  }
  const polls = () => called('sync_pair_poll').length;

  it('a failed start toasts and never polls', async () => {
    await mountJoin({ sync_pair_start: new Error('offline') });
    await tick(6000);
    expect(polls()).toBe(0);
    expect(toasts()).toEqual(['bad:offline (E-SYNC-01)']);
    expect(screen.getByText('Waiting for the other device …')).toBeTruthy();
  });

  it('a failed poll toasts and polling goes on', async () => {
    let n = 0;
    await mountJoin({
      sync_pair_start: request({ uri: 'dovar-pair:1:r1:abc' }),
      sync_pair_poll: () => (++n === 1 ? new Error('blip') : request({ uri: 'dovar-pair:1:r1:abc' })),
    });
    await tick(3000);
    expect(polls()).toBe(2);
    expect(toasts()).toEqual(['bad:blip (E-SYNC-01)']);
    expect(document.querySelector('svg.qr-code')).toBeTruthy();
  });

  it('"approved" toasts and closes', async () => {
    const onClose = await mountJoin({ sync_pair_start: request(), sync_pair_poll: request({ state: 'approved' }) });
    await tick(1500);
    expect(toasts()).toEqual(['ok:This computer is now part of sync. Dovar is fetching your data.']);
    expect(onClose).toHaveBeenCalledWith(true, 'r1');
  });

  it.each(['expired', 'rejected'])('"%s" shows the expiry and polling stops', async (state) => {
    const onClose = await mountJoin({ sync_pair_start: request(), sync_pair_poll: request({ state }) });
    await tick(1500);
    expect(screen.getByText('The pairing has expired. Start it again on the new device.').className).toContain('sync-error');
    await tick(6000);
    expect(polls()).toBe(1);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('shows the code once it comes, grouped', async () => {
    await mountJoin({ sync_pair_start: request(), sync_pair_poll: request({ code: '000042' }) });
    await tick(1500);
    expect(screen.getByText('000 042')).toBeTruthy();
  });

  it('closing stops every timer; an answer after the close goes nowhere', async () => {
    let release!: (v: unknown) => void;
    const onClose = await mountJoin({ sync_pair_start: request(), sync_pair_poll: () => new Promise((r) => (release = r)) });
    await tick(1500);
    expect(polls()).toBe(1);
    await press('Cancel');
    expect(onClose).toHaveBeenCalledWith(false, 'r1');
    release(request({ state: 'approved' }));
    await tick(6000);
    expect(polls()).toBe(1);
    expect(toasts()).toEqual([]);
  });

  it('an older poll answer after a newer one is dropped', async () => {
    const pending: ((v: unknown) => void)[] = [];
    await mountJoin({ sync_pair_start: request(), sync_pair_poll: () => new Promise((r) => pending.push(r)) });
    await tick(3000);
    expect(pending).toHaveLength(2);
    pending[1](request({ code: '111222' }));
    await act(settle);
    pending[0](request());
    await act(settle);
    expect(screen.getByText('111 222')).toBeTruthy();
  });

  it('joins with the words as typed and closes only after a success', async () => {
    vi.useFakeTimers();
    let n = 0;
    script({ sync_join_recovery: () => (++n === 1 ? new Error('wrong') : null) });
    const onClose = vi.fn();
    render(<JoinVaultDialog onClose={onClose} />);
    await press('Enter recovery key');
    const area = document.querySelector('textarea')!;
    expect(['rows', 'autocomplete', 'spellcheck', 'autocorrect'].map((a) => area.getAttribute(a))).toEqual(['4', 'off', 'false', 'off']);
    fireEvent.change(area, { target: { value: 'Abend Acker ...' } });
    await press('Add');
    expect(onClose).not.toHaveBeenCalled();
    expect(area.value).toBe('Abend Acker ...');
    await press('Add');
    expect(called('sync_join_recovery').map((c) => c.args)).toEqual([{ words: 'Abend Acker ...' }, { words: 'Abend Acker ...' }]);
    expect(onClose).toHaveBeenCalledWith(true, null);
  });
});
