import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeHost, removeHost, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { initTexts } from '../i18n';
import { dismissToast, toastSnapshot } from '../toast';
import { AccountNotices, SignInWaiting, useSignIn, type AccountStatus } from './AccountNotices';
import { exportAllRecordings, formatSize } from './exportAll';
import { safeFileName } from './fileNames';
import { IntakePasswordDialog } from './IntakePasswordDialog';
import { InterruptedCard } from './InterruptedCard';
import { guardMenuItems, installGlobalGuards, recordingMenuItems, saveRecordingAudio, showContextMenu } from './menus';
import { QuitConfirm } from './QuitConfirm';
import { UninstallDialog } from './UninstallDialog';

// Dates below are checked one hour east of UTC.
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = 'Etc/GMT-1';

type Handler = (args: Record<string, unknown> | undefined) => unknown;

let host: FakeHost;
let commands: Record<string, Handler>;
let shellCalls: { op: string; args: Record<string, unknown> | undefined }[];
let shellAnswers: Record<string, Handler>;

beforeAll(() => {
  initTexts('en');
});

beforeEach(() => {
  commands = {};
  shellCalls = [];
  shellAnswers = { 'path.join': (args) => (args!.parts as string[]).join('/') };
  host = installFakeHost('main');
  host.answer = async (name, args) => {
    const handler = commands[name];
    return handler ? handler(args) : null;
  };
  host.shell = async (op, args) => {
    shellCalls.push({ op, args });
    const handler = shellAnswers[op];
    return handler ? handler(args) : null;
  };
});

afterEach(() => {
  for (const open of document.querySelectorAll('dialog[open]')) act(() => (open as HTMLDialogElement).close());
  cleanup();
  removeHost();
  for (const toast of toastSnapshot()) dismissToast(toast.id);
  vi.useRealTimers();
});

const calls = (name: string) => host.calls.filter((c) => c.name === name).map((c) => c.args);
const toasts = () => toastSnapshot().map((toast) => [toast.tone, toast.text]);
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('safeFileName', () => {
  const emoji = '😀'.repeat(130);
  it.each([
    ['a/b:c?', 'abc'],
    ['...', 'Dovar Ziror'],
    ['', 'Dovar Ziror'],
    ['  . Notes .  ', 'Notes'],
    ['x*y"z<w>v|u\\t', 'xyzwvut'],
    ['zero\u200bwidth\u202eand\u2066marks\ufeff', 'zerowidthandmarks'],
    ['tab\there\nnow\u0007', 'tabherenow'],
    ['Cafe\u0301', 'Caf\u00e9'],
    [emoji, '😀'.repeat(120)],
    [`${'a'.repeat(119)} b`, 'a'.repeat(119)],
  ])('%j gives %j', (input, expected) => {
    expect(safeFileName(input)).toBe(expected);
  });
});

describe('file dates and names', () => {
  // 00:30 on 15 January in UTC+01:00 is still the 14th in UTC.
  const recordedMs = Date.UTC(2026, 0, 14, 23, 30);

  it('runs in a zone one hour east of UTC', () => {
    expect(new Date(recordedMs).getTimezoneOffset()).toBe(-60);
  });

  it('exports under the UTC date, with summaries, audio and an id for a repeated name', async () => {
    const records: Record<string, unknown> = {
      'aaaaaaaa-1111': {
        title: 'Memo',
        text: 'first',
        recordedMs,
        hasAudio: true,
        summary: { summary: 'Short.', tasks: ['Call Ada'], deadlines: [], openPoints: ['Budget?'] },
      },
      'bbbbbbbb-2222': { title: 'Memo', text: 'second', recordedMs, hasAudio: false, summary: null },
      'cccccccc-3333': { title: '  ', text: 'third', recordedMs, hasAudio: false, summary: null },
    };
    commands.vorgaenge_list = () => Object.keys(records).map((id) => ({ id, recordedMs }));
    commands.vorgang_get = (args) => records[args!.id as string];
    // The transcript as its view shows it, which differs from the stored text.
    commands.transcript_text = (args) => `${(records[args!.id as string] as { text: string }).text} as shown`;
    commands.vorgang_audio_info = () => ({ extension: 'm4a' });
    const progress: [number, number][] = [];
    await exportAllRecordings('/out', (done, total) => progress.push([done, total]));

    expect(progress).toEqual([
      [0, 3],
      [1, 3],
      [2, 3],
      [3, 3],
    ]);
    expect(calls('export_docx')).toEqual([
      { path: '/out/2026-01-14 Memo.docx', title: 'Memo', text: 'first as shown', aiGenerated: false, markup: false },
      {
        path: '/out/2026-01-14 Memo – Zusammenfassung.docx',
        title: 'Memo',
        text: 'Short.\n\nCall Ada\n\nBudget?',
        aiGenerated: true,
        markup: true,
      },
      { path: '/out/2026-01-14 Memo bbbbbbbb.docx', title: 'Memo', text: 'second as shown', aiGenerated: false, markup: false },
      { path: '/out/2026-01-14 Dovar Ziror.docx', title: '  ', text: 'third as shown', aiGenerated: false, markup: false },
    ]);
    expect(calls('transcript_text')[0]).toEqual({ id: 'aaaaaaaa-1111', options: { format: 'txt', timestamps: false, speakers: false } });
    expect(calls('export_audio')).toEqual([{ id: 'aaaaaaaa-1111', path: '/out/2026-01-14 Memo.m4a' }]);
  });

  it('ends the export with the first failure', async () => {
    commands.vorgaenge_list = () => [{ id: 'a' }, { id: 'b' }];
    commands.vorgang_get = () => ({ title: 'T', text: '', recordedMs });
    commands.export_docx = () => Promise.reject({ code: 'E-EXPORT-01', message: 'disk full' });
    await expect(exportAllRecordings('/out', () => {})).rejects.toMatchObject({ code: 'E-EXPORT-01' });
    expect(calls('vorgang_get')).toHaveLength(1);
  });

  it('names "Save audio …" by the local date and offers to reveal the file', async () => {
    commands.vorgang_audio_info = () => ({ extension: 'm4a' });
    commands.downloads_dir = () => '/home/u/Downloads';
    shellAnswers['dialog.save'] = () => '/home/u/Music/memo.m4a';
    shellAnswers['path.split'] = (args) => {
      const path = args!.path as string;
      const cut = path.lastIndexOf('/');
      return { dir: path.slice(0, cut), name: path.slice(cut + 1) };
    };
    await saveRecordingAudio({ id: 'r1', title: 'Memo', recordedMs, hasAudio: true });

    const save = shellCalls.find((c) => c.op === 'dialog.save')!.args;
    expect(save).toEqual({
      title: 'Save As',
      defaultPath: '/home/u/Downloads/2026-01-15 Memo.m4a',
      filters: [{ name: 'Audio file', extensions: ['m4a'] }],
    });
    expect(calls('export_audio')).toEqual([{ id: 'r1', path: '/home/u/Music/memo.m4a' }]);
    const toast = toastSnapshot()[0];
    expect(toast.text).toBe('Saved in Music');
    toast.action!.run();
    expect(calls('reveal_file')).toEqual([{ path: '/home/u/Music/memo.m4a' }]);
  });

  it('does nothing after a cancelled save dialog, and offers the bare name without a downloads folder', async () => {
    commands.vorgang_audio_info = () => ({ extension: 'wav' });
    commands.downloads_dir = () => Promise.reject('none');
    await saveRecordingAudio({ id: 'r1', title: '', recordedMs });
    expect(shellCalls.find((c) => c.op === 'dialog.save')!.args!.defaultPath).toBe('2026-01-15 Dovar Ziror.wav');
    expect(calls('export_audio')).toEqual([]);
    expect(toasts()).toEqual([]);
  });
});

describe('IntakePasswordDialog', () => {
  it('asks for two encrypted files in turn', async () => {
    let waiting = [
      { key: 'k1', name: 'one.m4a' },
      { key: 'k2', name: 'two.m4a' },
    ];
    commands.intake_locked = () => waiting;
    commands.intake_unlock = (args) => {
      if (args!.password !== 'right') return Promise.reject({ code: 'E-INTAKE-03', message: 'Wrong password' });
      waiting = waiting.filter((f) => f.key !== args!.key);
      return null;
    };
    commands.intake_dismiss = (args) => {
      waiting = waiting.filter((f) => f.key !== args!.key);
      return null;
    };
    render(<IntakePasswordDialog onOpen={() => {}} />);
    await act(settle);
    expect(screen.getByText('File: one.m4a')).toBeTruthy();
    const field = () => screen.getByLabelText('Device password') as HTMLInputElement;
    expect(button('Decrypt').disabled).toBe(true);

    fireEvent.change(field(), { target: { value: 'wrong' } });
    fireEvent.click(button('Decrypt'));
    await act(settle);
    expect(toasts()).toEqual([['bad', 'Wrong password (E-INTAKE-03)']]);
    expect(screen.getByText('File: one.m4a')).toBeTruthy();

    fireEvent.change(field(), { target: { value: 'right' } });
    fireEvent.click(button('Decrypt'));
    await act(settle);
    expect(screen.getByText('File: two.m4a')).toBeTruthy();
    expect(field().value).toBe('');

    fireEvent.click(button('Cancel'));
    await act(settle);
    expect(calls('intake_dismiss')).toEqual([{ key: 'k2' }]);
    expect(document.querySelector('dialog[open]')).toBeNull();
  });

  it('opens what the intake finished and shows its notices', async () => {
    const onOpen = vi.fn();
    commands.intake_take_open = () => 'rec-7';
    render(<IntakePasswordDialog onOpen={onOpen} />);
    await act(settle);
    expect(onOpen).toHaveBeenCalledWith('rec-7');
    commands.intake_take_open = () => null;
    act(() => host.emit('intake-open', null));
    act(() => host.emit('intake-notice', { tone: 'bad', text: '<b>not bold</b>' }));
    await act(settle);
    expect(onOpen).toHaveBeenCalledTimes(1);
    expect(toasts()).toEqual([['bad', '<b>not bold</b>']]);
  });
});

describe('InterruptedCard', () => {
  const rows = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ id: `r${i}`, startedMs: Date.UTC(2026, 0, 1, 9, i), seconds: 60 + i }));

  it('shows five of seven and "+ 2 more", then all', async () => {
    commands.recordings_interrupted = () => rows(7);
    render(<InterruptedCard />);
    await act(settle);
    expect(document.querySelectorAll('.interrupted-row')).toHaveLength(5);
    expect(screen.getByText('7 interrupted recordings')).toBeTruthy();
    expect(button('Discard all')).toBeTruthy();
    fireEvent.click(button('+ 2 more'));
    expect(document.querySelectorAll('.interrupted-row')).toHaveLength(7);
    expect(screen.queryByText(/^\+ \d+ more$/)).toBeNull();
  });

  it.each([
    ['one recording hides "Discard all"', 1, false],
    ['two show it', 2, true],
  ])('%s', async (_name, n, shown) => {
    commands.recordings_interrupted = () => rows(n);
    render(<InterruptedCard />);
    await act(settle);
    expect(screen.queryByRole('button', { name: 'Discard all' }) !== null).toBe(shown);
  });

  it('draws nothing for an empty or failed list', async () => {
    commands.recordings_interrupted = () => Promise.reject('down');
    const { container } = render(<InterruptedCard />);
    await act(settle);
    expect(container.innerHTML).toBe('');
  });

  it('lets a processed row leave after 220 ms and keeps a failed one', async () => {
    vi.useFakeTimers();
    const onChanged = vi.fn();
    commands.recordings_interrupted = () => rows(2);
    commands.recording_recover = () => null;
    commands.recording_discard = () => Promise.reject({ code: 'E-LIB-02', message: 'busy' });
    render(<InterruptedCard onChanged={onChanged} />);
    await act(settle);

    const [first, second] = Array.from(document.querySelectorAll<HTMLElement>('.interrupted-row'));
    fireEvent.click(second.querySelector('button')!); // discard fails
    fireEvent.click(first.querySelectorAll('button')[1]); // process now
    await act(settle);
    expect(toasts()).toHaveLength(2);
    expect(toasts()).toEqual(
      expect.arrayContaining([
        ['bad', 'busy (E-LIB-02)'],
        ['ok', 'Recording is being processed'],
      ]),
    );
    expect(first.classList.contains('is-leaving')).toBe(true);
    expect(second.classList.contains('is-busy')).toBe(false);
    act(() => {
      vi.advanceTimersByTime(219);
    });
    expect(document.querySelectorAll('.interrupted-row')).toHaveLength(2);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(Array.from(document.querySelectorAll<HTMLElement>('.interrupted-row')).map((r) => r.dataset.id)).toEqual(['r1']);
    expect(onChanged).toHaveBeenCalledOnce();
    expect(calls('recording_recover')).toEqual([{ id: 'r0' }]);
  });
});

describe('QuitConfirm', () => {
  it.each([
    ['Save and quit', true],
    ['Discard and quit', false],
  ])('%s sends quit_now with saveRecording %s', async (label, save) => {
    render(<QuitConfirm open onClose={() => {}} />);
    fireEvent.click(button(label));
    await act(settle);
    expect(calls('quit_now')).toEqual([{ saveRecording: save }]);
  });
});

describe('UninstallDialog', () => {
  const preview = { entries: 3, modelsBytes: 1_250_000_000, dataBytes: 4_200_000 };

  async function mount() {
    commands.uninstall_preview = () => preview;
    render(<UninstallDialog />);
    await act(settle);
  }

  it.each([
    [1_000_000_000, '1 GB'],
    [1_250_000_000, '1.3 GB'],
    [4_200_000, '4 MB'],
    [-5, '0 MB'],
  ])('formats %d bytes as %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('opens in the trashed state from "uninstall-request", then confirms', async () => {
    await mount();
    expect(document.querySelector('dialog[open]')).toBeNull();
    act(() => host.emit('uninstall-request', 'trashed'));
    await act(settle);
    expect(screen.getByText('Dovar Ziror is in the Trash')).toBeTruthy();
    expect(calls('log_ui')).toEqual([{ action: 'uninstall.open' }]);
    fireEvent.click(button('Delete everything'));
    expect(screen.getByText('This deletes 3 recordings, 1.3 GB of models and 4 MB of other data including settings and keys.')).toBeTruthy();
  });

  it('opens at start when an uninstall is pending', async () => {
    commands.uninstall_pending = () => 'uninstall';
    await mount();
    expect(screen.getByText('Uninstall Dovar Ziror')).toBeTruthy();
    expect(document.activeElement).toBe(button('Cancel'));
  });

  it('cannot be closed while working and lists the steps when done', async () => {
    let finish!: (value: unknown) => void;
    commands.uninstall_run = () => new Promise((resolve) => (finish = resolve));
    await mount();
    act(() => window.dispatchEvent(new Event('dovar:uninstall-open')));
    await act(settle);
    fireEvent.click(button('Delete permanently'));
    await act(settle);
    expect(screen.getByText('Removing …')).toBeTruthy();
    expect(button('Cancel').disabled).toBe(true);
    const dialog = document.querySelector('dialog.uninstall-dialog')!;
    const escape = new Event('cancel', { cancelable: true });
    act(() => {
      dialog.dispatchEvent(escape);
    });
    expect(escape.defaultPrevented).toBe(true);

    await act(async () => {
      finish({
        steps: [
          { step: 'keys', outcome: 'done', reason: null },
          { step: 'account', outcome: 'skipped', reason: 'not_signed_in' },
          { step: 'permissions', outcome: 'failed', reason: 'manual' },
        ],
        manualPermissions: true,
      });
      await settle();
    });
    expect(Array.from(document.querySelectorAll('.uninstall-step')).map((li) => li.textContent)).toEqual([
      'Keys · removed',
      'Cloud sign-in · skipped (not signed in)',
      'System permissions · failed (only by hand)',
    ]);
    expect(screen.getByText('Remove the desktop entries yourself if you added any to your session\'s autostart.')).toBeTruthy();
    fireEvent.click(button('Quit'));
    await act(settle);
    expect(calls('uninstall_finish')).toHaveLength(1);
  });

  it.each([
    ['no folder picked', null, false],
    ['a failing export', '/tmp/a-file', true],
  ])('stays in confirm after %s and deletes nothing', async (_name, folder, toast) => {
    shellAnswers['dialog.open'] = () => folder;
    commands.vorgaenge_list = () => Promise.reject({ code: 'E-EXPORT-01', message: 'Not a folder' });
    await mount();
    act(() => host.emit('uninstall-request', 'uninstall'));
    await act(settle);
    fireEvent.click(screen.getByRole('switch'));
    fireEvent.click(button('Delete permanently'));
    await act(settle);
    expect(shellCalls.find((c) => c.op === 'dialog.open')!.args).toMatchObject({ directory: true, multiple: false });
    expect(calls('uninstall_run')).toEqual([]);
    expect(button('Cancel').disabled).toBe(false);
    expect(toasts()).toEqual(toast ? [['bad', 'Not a folder (E-EXPORT-01)']] : []);
  });

  it('returns to confirm when the run fails', async () => {
    commands.uninstall_run = () => Promise.reject({ code: 'E-PRIV-04', message: 'failed' });
    await mount();
    act(() => host.emit('uninstall-request', 'uninstall'));
    await act(settle);
    fireEvent.click(button('Delete permanently'));
    await act(settle);
    expect(screen.getByText('Uninstall Dovar Ziror')).toBeTruthy();
    expect(button('Cancel').disabled).toBe(false);
  });
});

describe('AccountNotices', () => {
  const device = { id: 'd1', name: 'Laptop', createdMs: Date.now() - 60_000, model: 'X1', lastLocation: 'Berlin', fingerprint: 'AB:CD' };

  async function mount(status: AccountStatus) {
    commands.account_status = () => status;
    render(<AccountNotices />);
    await act(settle);
  }

  it('shows only the blocked notice when a new device waits too', async () => {
    await mount({ blocked: true, wiped: true, newDevices: [device] });
    expect(screen.getByText('This device was blocked')).toBeTruthy();
    expect(screen.getByText('The cloud data on this computer was erased.')).toBeTruthy();
    expect(screen.queryByText('New sign-in')).toBeNull();
    fireEvent.click(button('Got it'));
    await act(settle);
    expect(calls('account_blocked_dismiss')).toHaveLength(1);
  });

  it('answers "That was me" for the first new device', async () => {
    await mount({ blocked: false, newDevices: [device, { ...device, id: 'd2' }] });
    expect(screen.getByText('X1 · Location: Berlin')).toBeTruthy();
    expect(screen.getByText('AB:CD')).toBeTruthy();
    fireEvent.click(button('That was me'));
    await act(settle);
    expect(calls('account_new_device_dismiss')).toEqual([{ id: 'd1' }]);
  });

  it('blocks an unknown device with the wipe on, and keeps the dialog when that fails', async () => {
    let fail = true;
    commands.account_device_block = () => (fail ? Promise.reject({ code: 'E-ACCOUNT-03', message: 'offline' }) : {});
    await mount({ newDevices: [device] });
    fireEvent.click(button('That wasn’t me – block device'));
    await act(settle);
    expect(screen.getByText('Block unknown device?')).toBeTruthy();
    expect(screen.getByRole('switch').getAttribute('aria-checked')).toBe('true');
    fireEvent.click(button('Block'));
    await act(settle);
    expect(toasts()).toEqual([['bad', 'offline (E-ACCOUNT-03)']]);
    expect(screen.getByText('Block unknown device?')).toBeTruthy();

    fail = false;
    fireEvent.click(button('Block'));
    await act(settle);
    expect(calls('account_device_block').at(-1)).toEqual({ id: 'd1', wipe: true, notMe: true });
    expect(toasts().at(-1)).toEqual(['ok', 'Device blocked. Change your password in the web app to be safe.']);
    expect(calls('log_ui')).toEqual([{ action: 'account.new_device' }]);
  });

  function SignIn({ onDone }: { onDone: () => void }) {
    const { waiting, start } = useSignIn(onDone);
    return (
      <button type="button" onClick={() => start(false)}>
        {waiting ? 'waiting' : 'sign in'}
      </button>
    );
  }

  it.each([
    ['a cancelled sign-in shows nothing', () => Promise.reject({ code: 'E-ACCOUNT-08', message: 'cancelled' }), [], 0],
    ['a failed one shows the error', () => Promise.reject({ code: 'E-ACCOUNT-02', message: 'no' }), [['bad', 'no (E-ACCOUNT-02)']], 0],
    ['a success names the user', () => ({ user: { email: 'ada@example.org' } }), [['ok', 'Signed in as ada@example.org.']], 1],
  ])('%s', async (_name, answer, expected, done) => {
    commands.account_sign_in = answer;
    const onDone = vi.fn();
    render(<SignIn onDone={onDone} />);
    fireEvent.click(screen.getByRole('button'));
    expect(screen.getByRole('button').textContent).toBe('waiting');
    await act(settle);
    expect(toasts()).toEqual(expected);
    expect(onDone).toHaveBeenCalledTimes(done);
    expect(screen.getByRole('button').textContent).toBe('sign in');
  });

  it('says the browser is open only once the core reports it, with the wait it will take', async () => {
    let end: (v: unknown) => void = () => undefined;
    commands.account_sign_in = () => new Promise((resolve) => (end = resolve));
    function Waiting() {
      const { waiting, browserOpen, start, cancel } = useSignIn();
      return waiting ? <SignInWaiting onCancel={cancel} browserOpen={browserOpen} /> : <button type="button" onClick={() => start(false)}>go</button>;
    }
    render(<Waiting />);
    fireEvent.click(screen.getByRole('button', { name: 'go' }));
    await act(settle);
    const box = () => document.querySelector('.sign-in-waiting')!;
    expect(box().textContent).toContain('Opening your browser');
    expect(box().textContent).not.toContain('Your browser is open');
    act(() => host.emit('sign-in-browser', { opened: true }));
    expect(box().textContent).toContain('Your browser is open');
    expect(box().textContent).toContain('Waiting for the browser ends after 5 minutes.');
    await act(async () => {
      end({ user: { email: 'ada@example.org' } });
      await settle();
    });
    expect(document.querySelector('.sign-in-waiting')).toBeNull();
  });
});

describe('right-click menus', () => {
  it('offers the edit items in text fields, Copy over a selection, else nothing', () => {
    const input = document.createElement('input');
    const editable = document.createElement('div');
    editable.contentEditable = 'true';
    const plain = document.createElement('p');
    const kinds = (target: EventTarget, selection: string) => guardMenuItems(target, selection)?.map((i) => i.kind) ?? null;
    expect(kinds(input, '')).toEqual(['cut', 'copy', 'paste', 'separator', 'selectAll']);
    expect(guardMenuItems(input, '')!.map((i) => i.text)).toEqual([
      'Cut',
      'Copy',
      'Paste',
      undefined,
      'Select all',
    ]);
    expect(kinds(plain, 'some text')).toEqual(['copy']);
    expect(kinds(plain, ' \n ')).toBeNull();
    expect(kinds(plain, '')).toBeNull();
    expect(kinds(editable, '')).toHaveLength(5);
  });

  it('swallows the page menu and the reload keys', () => {
    const remove = installGlobalGuards();
    const press = (init: KeyboardEventInit) => {
      const event = new KeyboardEvent('keydown', { ...init, cancelable: true, bubbles: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect([press({ key: 'F5' }), press({ key: 'r', ctrlKey: true }), press({ key: 'R', metaKey: true }), press({ key: 'r' })]).toEqual([
      true,
      true,
      true,
      false,
    ]);
    const input = document.createElement('input');
    document.body.append(input);
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    input.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    expect(shellCalls.map((c) => c.op)).toEqual(['menu.popup']);
    remove();
    input.remove();
  });

  it('builds the menu ids from positions and labels and runs the chosen item', async () => {
    const ran: string[] = [];
    shellAnswers['menu.popup'] = () => '2:Move/1:Archive';
    await showContextMenu([
      { label: 'Open', run: () => ran.push('open') },
      { label: 'Pinned', checked: true, run: () => ran.push('pin') },
      {
        label: 'Move',
        separatorBefore: true,
        run: () => undefined,
        children: [
          { label: 'Inbox', run: () => ran.push('inbox') },
          { label: 'Archive', enabled: false, run: () => ran.push('archive') },
        ],
      },
    ]);
    expect(shellCalls[0].args!.items).toEqual([
      { kind: 'item', text: 'Open', id: '0:Open' },
      { kind: 'check', text: 'Pinned', id: '1:Pinned', checked: true },
      { kind: 'separator' },
      {
        kind: 'submenu',
        text: 'Move',
        items: [
          { kind: 'item', text: 'Inbox', id: '2:Move/0:Inbox' },
          { kind: 'item', text: 'Archive', id: '2:Move/1:Archive', enabled: false },
        ],
      },
    ]);
    expect(ran).toEqual(['archive']);
    expect(calls('log_ui')).toEqual([{ action: 'menu.context' }]);
  });

  it.each([
    ['a declined confirmation deletes nothing', false, []],
    ['a confirmed one deletes', true, [{ id: 'r1' }]],
  ])('%s', async (_name, confirmed, deleted) => {
    const onDeleted = vi.fn();
    const items = recordingMenuItems({ id: 'r1', title: 'T', recordedMs: 0, hasAudio: false }, undefined, onDeleted, async () => confirmed);
    expect(items.map((i) => [i.label, i.enabled ?? true])).toEqual([
      ['Copy transcript', true],
      ['Save audio …', false],
      ['Delete …', true],
    ]);
    await items[2].run();
    expect(calls('vorgang_delete')).toEqual(deleted);
    expect(onDeleted).toHaveBeenCalledTimes(confirmed ? 1 : 0);
  });

  it('copies the transcript of a recording', async () => {
    commands.transcript_text = () => 'hello';
    const items = recordingMenuItems({ id: 'r1', recordedMs: 0 }, () => {});
    expect(items[0].label).toBe('Open');
    await items[1].run();
    expect(calls('copy_text')).toEqual([{ text: 'hello', markup: false }]);
    expect(toasts()).toEqual([['ok', 'Copied']]);
  });
});
