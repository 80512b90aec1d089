import { describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { PromptHost } from '../kit';
import { joinDialogShown, SyncCard } from './SyncCard';
import { SharedFoldersSection, SyncConflictsSection, SyncMembersSection, SyncStateLine, SyncWhatSection } from './SyncSections';
import { useSyncStatusSource } from './SyncStatusSource';
import type { SyncStatus } from './types';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

const called = (name: string) => host.calls.filter((c) => c.name === name);
function script(answers: Record<string, unknown>) {
  host.answer = (name) => Promise.resolve(answers[name] ?? null);
}

const PREFS = {
  enabled: true,
  recordings: true,
  knowledge: true,
  documents: false,
  library: true,
  audio: false,
  chats: false,
  sharedFolders: ['f2'],
};
const status = (extra: Partial<SyncStatus> = {}): SyncStatus => ({
  enabled: true,
  signedIn: true,
  state: 'idle',
  prefs: PREFS,
  progress: { done: 0, total: 0, phase: 'idle' },
  lastSyncMs: null,
  error: null,
  epoch: 1,
  conflicts: 0,
  recoveryPending: false,
  pendingSealed: 0,
  joining: null,
  ...extra,
});

describe('SyncStateLine', () => {
  it.each([
    ['"off" reads as in sync', { state: 'off' }, 'Everything in sync', null, false],
    ['syncing with a total shows the phase and the counts', { state: 'syncing', progress: { done: 3, total: 40, phase: 'push' } }, 'Syncing …', 'Sending changes · 3 of 40 entries', true],
    ['syncing without a total shows no counts', { state: 'syncing', progress: { done: 0, total: 0, phase: 'pull' } }, 'Syncing …', null, true],
    ['idle with counts left over shows none', { state: 'idle', progress: { done: 5, total: 9, phase: 'pull' } }, 'Everything in sync', null, false],
    ['an error reads as interrupted', { state: 'error', error: 'No connection' }, 'Sync interrupted', null, false],
  ])('%s', (_, extra, badge, line, busy) => {
    render(<SyncStateLine status={status(extra as Partial<SyncStatus>)} />);
    expect(document.querySelector('.kit-badge')!.textContent).toBe(badge);
    expect(document.querySelector('.sync-state-progress')?.textContent ?? null).toBe(line);
    expect(screen.getByRole('button', { name: /Sync now/ }).getAttribute('aria-busy') === 'true').toBe(busy);
  });

  it('writes the error in the error colour and the last sync when known', () => {
    render(<SyncStateLine status={status({ state: 'error', error: 'No connection', lastSyncMs: Date.now() })} />);
    expect(screen.getByText('No connection').className).toContain('sync-error');
    expect(document.querySelector('.sync-state-when')!.textContent).toMatch(/^Last synced /);
  });
});

describe('sync sections', () => {
  it('the chats switch is off and disabled; a switch sends the whole prefs with one value changed', async () => {
    render(<SyncWhatSection prefs={PREFS} />);
    const chats = document.querySelector('[data-pref="chats"] [role="switch"]') as HTMLButtonElement;
    expect([chats.getAttribute('aria-checked'), chats.disabled]).toEqual(['false', true]);
    fireEvent.click(chats);
    fireEvent.click(document.querySelector('[data-pref="audio"] [role="switch"]')!);
    await act(settle);
    expect(called('sync_prefs_set').map((c) => c.args)).toEqual([{ prefs: { ...PREFS, audio: true } }]);
    // The switch waits for the core's status.
    expect(document.querySelector('[data-pref="audio"] [role="switch"]')!.getAttribute('aria-checked')).toBe('false');
  });

  it.each([
    ['no locked folder, nothing waiting: hidden', [], 0, false],
    ['no locked folder, 2 entries waiting: shown with the count', [{ id: 'f1', name: 'Open', locked: false }], 2, true],
    ['a locked folder: shown', [{ id: 'f2', name: 'Vault', locked: true }], 0, true],
  ])('locked folders: %s', async (_, folders, pendingSealed, shown) => {
    script({ folders_list: { folders, labels: [] } });
    render(<SharedFoldersSection status={status({ pendingSealed })} />);
    await act(settle);
    expect(document.querySelector('[data-section="folders"]') !== null).toBe(shown);
    expect(screen.queryByText('2 entries are waiting for a folder password.') !== null).toBe(pendingSealed === 2);
  });

  it('a shared folder shows its badge; sharing with an empty password sends nothing', async () => {
    script({ folders_list: { folders: [{ id: 'f1', name: 'Tax', locked: true }, { id: 'f2', name: 'Health', locked: true }] } });
    render(
      <>
        <PromptHost />
        <SharedFoldersSection status={status()} />
      </>,
    );
    await act(settle);
    const row = (id: string) => document.querySelector(`[data-folder="${id}"]`)!;
    expect(row('f2').textContent).toContain('Shared');
    expect(row('f1').textContent).not.toContain('Shared');
    fireEvent.click(row('f1').querySelector('button')!);
    await act(settle);
    // Cancelled without a password.
    act(() => document.querySelector<HTMLDialogElement>('dialog[open]')!.close());
    await act(settle);
    fireEvent.click(row('f2').querySelector('button')!);
    await act(settle);
    expect(called('sync_folder_share').map((c) => c.args)).toEqual([{ folderId: 'f2', password: '', share: false }]);
  });

  it('a folder whose entries do not open asks for the password used elsewhere and sends it as a share', async () => {
    script({ folders_list: { folders: [{ id: 'f1', name: 'Tax', locked: true }, { id: 'f2', name: 'Health', locked: true }] } });
    render(
      <>
        <PromptHost />
        <SharedFoldersSection status={status({ pendingSealed: 3, unreadableFolders: ['f2'] })} />
      </>,
    );
    await act(settle);
    const row = (id: string) => document.querySelector(`[data-folder="${id}"]`)!;
    const hint = "This folder's recordings from another device cannot be opened here — enter the folder password used on that device.";
    expect(row('f2').textContent).toContain(hint);
    expect(row('f1').textContent).not.toContain(hint);
    fireEvent.click(screen.getByRole('button', { name: 'Enter password' }));
    await act(settle);
    fireEvent.change(screen.getByLabelText('Folder password'), { target: { value: 'Apfelbaum' } });
    fireEvent.click(within(document.querySelector<HTMLElement>('dialog[open]')!).getByRole('button', { name: 'Enter password' }));
    await act(settle);
    expect(called('sync_folder_share').map((c) => c.args)).toEqual([{ folderId: 'f2', password: 'Apfelbaum', share: true }]);
  });

  it.each([
    ['nothing set aside: no line', 0, false, null, null],
    ['two set aside: counted', 2, false, '2 changes from other devices could not be applied here. They are kept and tried again.', null],
    ['a snapshot too large: said so', 0, true, null, 'The library is too large for a sync snapshot. The server keeps every change instead.'],
  ])('the state line: %s', (_, setAside, snapshotTooLarge, kept, large) => {
    render(<SyncStateLine status={status({ setAside, snapshotTooLarge })} />);
    expect(document.querySelector('.sync-state-set-aside')?.textContent ?? null).toBe(kept);
    expect(document.querySelector('.sync-state-large')?.textContent ?? null).toBe(large);
  });

  it('the current member has no remove button; a browser member reads "Browser · name"', async () => {
    script({
      sync_members: [
        { kind: 'device', id: 'd1', name: 'Desk', lastSeenMs: null, current: true, trusted: true },
        { kind: 'browser', id: 'b1', name: 'Firefox', lastSeenMs: null, current: false, trusted: false },
      ],
    });
    render(<SyncMembersSection />);
    await act(settle);
    const row = (id: string) => document.querySelector(`[data-member="${id}"]`)!;
    expect(row('d1').querySelector('button')).toBeNull();
    expect(row('b1').querySelector('.sync-row-name')!.textContent).toBe('Browser · Firefox');
    expect(row('b1').textContent).toContain('not confirmed');
    expect(row('b1').querySelector('button')).not.toBeNull();
  });

  it('a refused conflict list says why instead of showing no conflicts', async () => {
    host.answer = (name) =>
      name === 'sync_conflicts' ? Promise.reject({ code: 'E-APP-03', message: 'The sync state is damaged.' }) : Promise.resolve(null);
    render(<SyncConflictsSection />);
    await act(settle);
    expect(document.querySelector('.sync-conflicts-error')?.textContent).toBe('The sync state is damaged. (E-APP-03)');
    cleanup();
    script({ sync_conflicts: [] });
    render(<SyncConflictsSection />);
    await act(settle);
    expect(document.querySelector('[data-section="conflicts"]')).not.toBeNull();
    expect(document.querySelector('.sync-conflicts-error')).toBeNull();
  });

  it('an empty or failed member list hides the section', async () => {
    host.answer = () => Promise.reject({ code: 'E-SYNC-01', message: 'x' });
    render(<SyncMembersSection />);
    await act(settle);
    expect(document.querySelector('[data-section="members"]')).toBeNull();
  });
});

describe('the join dialog of the card', () => {
  it.each([
    ['asked for by "Turn on sync"', true, null, null, true],
    ['a join the core reports', false, 'r1', null, true],
    ['the join it was closed on', false, 'r1', 'r1', false],
    ['a new join after that', false, 'r2', 'r1', true],
    ['"Turn on sync" again for the same join', true, 'r1', 'r1', true],
    ['no join', false, null, 'r1', false],
  ])('%s', (_, needsPairing, joining, closedFor, shown) => {
    expect(joinDialogShown(needsPairing, joining, closedFor)).toBe(shown);
  });

  it('closed with "r1" it stays closed for "r1" and opens for "r2"', async () => {
    script({ account_status: { signedIn: true, pending: false, user: null, device: { name: 'Desk' } }, sync_status: status({ joining: 'r1' }) });
    render(<SyncCard />);
    await act(settle);
    await act(settle);
    expect(screen.getByText('Add this device')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await act(settle);
    expect(screen.queryByText('Add this device')).toBeNull();
    act(() => host.emit('sync-changed', status({ joining: 'r1' })));
    expect(screen.queryByText('Add this device')).toBeNull();
    act(() => host.emit('sync-changed', status({ joining: 'r2' })));
    expect(screen.getByText('Add this device')).toBeTruthy();
  });

  it('closed before the card hears of the join it started, it stays closed for that join', async () => {
    script({
      account_status: { signedIn: true, pending: false, user: null, device: { name: 'Desk' } },
      sync_status: status({ enabled: false }),
      sync_enable: { needsPairing: true, words: null },
      sync_pair_start: { id: 'r1', name: 'Desk', kind: 'desktop', state: 'waiting', uri: 'dovar-pair:1:r1:0123456789abcdef', code: null },
    });
    render(<SyncCard />);
    await act(settle);
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Turn on sync' }));
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Pair with another device' }));
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await act(settle);
    act(() => host.emit('sync-changed', status({ enabled: false, joining: 'r1' })));
    expect(screen.queryByText('Add this device')).toBeNull();
  });
});

function Probe() {
  const { status: s } = useSyncStatusSource();
  return <p data-testid="status">{s ? `${s.state}:${s.progress.done}` : 'none'}</p>;
}

describe('the live sync status', () => {
  const shown = () => screen.getByTestId('status').textContent;

  it('subscribes before it loads, and an event before the load answers wins', async () => {
    let answer!: (v: unknown) => void;
    host.answer = (name) => (name === 'sync_status' ? new Promise((r) => (answer = r)) : Promise.resolve(null));
    render(<Probe />);
    await act(settle);
    const loadAt = host.calls.findIndex((c) => c.name === 'sync_status');
    expect(loadAt).toBeGreaterThanOrEqual(0);
    expect(host.listens).toEqual(['sync-changed', 'sync-progress']);
    act(() => host.emit('sync-changed', status({ state: 'syncing' })));
    await act(async () => {
      answer(status({ state: 'idle' }));
      await settle();
    });
    expect(shown()).toBe('syncing:0');
  });

  it('ignores progress before any status, then follows it', async () => {
    let answer!: (v: unknown) => void;
    host.answer = (name) => (name === 'sync_status' ? new Promise((r) => (answer = r)) : Promise.resolve(null));
    render(<Probe />);
    await act(settle);
    act(() => host.emit('sync-progress', { done: 7, total: 9, phase: 'pull' }));
    expect(shown()).toBe('none');
    await act(async () => {
      answer(status());
      await settle();
    });
    expect(shown()).toBe('idle:0');
    act(() => host.emit('sync-progress', { done: 7, total: 9, phase: 'pull' }));
    expect(shown()).toBe('idle:7');
  });
});
