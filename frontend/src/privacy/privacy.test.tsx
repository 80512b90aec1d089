import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { DiagnosticsView } from '../app/views/DiagnosticsView';
import { activityFilter, detailText } from './activity';
import { ActivityLogCard } from './ActivityLogCard';
import { DataWipeCard } from './DataWipeCard';
import { diagnosticEventText, diagnosticsFileName, isFailedStep } from './diagnostics';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

describe('DiagnosticEventText', () => {
  it.each([
    [{ type: 'ui', action: 'view.models' }, 'View opened: Models'],
    [{ type: 'ui', action: 'view.unknown' }, 'View opened: unknown'],
    [{ type: 'ui', action: 'entry.copy' }, 'Action: Text copied'],
    [{ type: 'ui', action: 'odd.thing' }, 'Action: odd.thing'],
    [{ type: 'step_finished', step: 'asr', ok: true, ms: 1234 }, 'Recognition · 1.2 s'],
    [{ type: 'step_finished', step: 'asr', ok: false, code: 'E-ASR-01' }, 'Recognition failed · E-ASR-01'],
    [{ type: 'step_finished', step: 'newstep', ok: 'yes' }, 'newstep failed · '],
    [{ type: 'step_started', step: 'polish' }, 'Polish started'],
    [{ type: 'app_started', version: '0.3.2' }, 'App started · version 0.3.2'],
    [{ type: 'permission', kind: 'microphone', granted: true }, 'Permission granted: microphone'],
    [{ type: 'silence', kind: 'recovered' }, 'Microphone audible again'],
    [{ type: 'silence', kind: 'started' }, 'No sound from the microphone'],
    [{ type: 'brand_new' }, 'brand_new'],
  ])('%j', (event, want) => {
    expect(diagnosticEventText(event)).toBe(want);
  });

  it('a finished step whose ok is not true is a failure; the file name is the UTC day', () => {
    expect([isFailedStep({ type: 'step_finished', ok: true }), isFailedStep({ type: 'step_finished' }), isFailedStep({ type: 'ui' })]).toEqual([false, true, false]);
    expect(diagnosticsFileName(Date.UTC(2026, 11, 31, 23, 30))).toBe('Dovar-Ziror-Diagnostics-2026-12-31.tvdiag');
  });

  it('the view lists records newest first with a gap badge; one row open at a time', async () => {
    host.answer = () =>
      Promise.resolve({
        chain: { lines: 3, ok: false, breaks: [{ seq: 2 }] },
        lines: [
          { seq: 1, ts: Date.now() - 2000, event: { type: 'app_started', version: '1' } },
          { seq: 3, ts: Date.now() - 1000, event: { type: 'ui', action: '<b>x</b>' } },
        ],
      });
    const { container } = render(<DiagnosticsView />);
    await act(settle);
    expect(screen.getByText('1 gap')).toBeTruthy();
    const rows = Array.from(container.querySelectorAll<HTMLElement>('.diag-row')).map((r) => r.dataset.seq);
    expect(rows).toEqual(['3', '1']);
    // Untrusted text stays text.
    expect(container.querySelector('b')).toBeNull();
    const [first, second] = Array.from(container.querySelectorAll<HTMLButtonElement>('.diag-row-main'));
    fireEvent.click(first);
    expect(container.querySelectorAll('.diag-row-json')).toHaveLength(1);
    fireEvent.click(second);
    expect(container.querySelectorAll('.diag-row-json')).toHaveLength(1);
    expect(JSON.parse(container.querySelector('.diag-row-json')!.textContent!)).toMatchObject({ seq: 1, type: 'app_started' });
    fireEvent.click(second);
    expect(container.querySelectorAll('.diag-row-json')).toHaveLength(0);
  });
});

describe('activity log', () => {
  it.each([
    ['all', 'all', 'week', { kinds: [], success: null, fromMs: 1_000_000_000 - 7 * 86_400_000, toMs: null }],
    ['sign_in', 'failed', 'day', { kinds: ['sign_in'], success: false, fromMs: 1_000_000_000 - 86_400_000, toMs: null }],
    ['all', 'ok', 'all', { kinds: [], success: true, fromMs: 1_000_000_000 - 90 * 86_400_000, toMs: null }],
  ] as const)('filter %s / %s / %s', (kind, result, period, want) => {
    expect(activityFilter(kind, result, period, 1_000_000_000)).toEqual(want);
  });

  it('details with texts and raw ones', () => {
    expect([detailText('this_device'), detailText('zip'), detailText('v2.1')]).toEqual(['this computer', 'Folder as ZIP', 'v2.1']);
  });

  it('120 entries page by 50; the start is taken at the change; an empty answer disables the export', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_000_000_000_000);
    const entries = Array.from({ length: 120 }, (_, i) => ({ id: i, kind: 'app_opened', success: true, occurredMs: 1_000_000_000_000 - i * 1000, detail: null, sent: false }));
    host.answer = (name, args) => {
      if (name !== 'activity_list') return Promise.resolve(null);
      const filter = (args as { filter: { kinds: string[] } }).filter;
      return Promise.resolve(filter.kinds.length ? [] : entries);
    };
    const { container } = render(<ActivityLogCard />);
    await act(settle);
    const count = () => container.querySelectorAll('.activity-row').length;
    expect(count()).toBe(50);
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }));
    expect(count()).toBe(100);
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }));
    expect(count()).toBe(120);
    expect(screen.queryByRole('button', { name: 'Show more' })).toBeNull();
    vi.setSystemTime(1_000_000_000_000 + 3_600_000);
    fireEvent.change(screen.getByRole('combobox', { name: 'Period' }), { target: { value: 'day' } });
    await act(settle);
    const lists = host.calls.filter((c) => c.name === 'activity_list');
    expect((lists.at(-1)?.args as { filter: { fromMs: number } }).filter.fromMs).toBe(1_000_000_000_000 + 3_600_000 - 86_400_000);
    expect(host.calls.filter((c) => c.name === 'log_ui').map((c) => c.args)).toEqual([{ action: 'activity.filter' }]);
    expect(count()).toBe(50);
    fireEvent.change(screen.getByRole('combobox', { name: 'Type' }), { target: { value: 'sign_in' } });
    await act(settle);
    expect(screen.getByText('No entries for this selection.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Export as CSV …' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('a failed downloads_dir opens no save dialog', async () => {
    const shell = vi.fn(() => Promise.resolve('/tmp/x.csv'));
    host.shell = shell;
    host.answer = (name) =>
      name === 'activity_list'
        ? Promise.resolve([{ id: 1, kind: 'sign_in', success: false, occurredMs: Date.now(), detail: 'manual', sent: true }])
        : Promise.reject({ code: 'E-APP-03', message: 'no folder' });
    render(<ActivityLogCard />);
    await act(settle);
    expect(screen.getByText('Signed in · manually')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Export as CSV …' }));
    await act(settle);
    expect(shell).not.toHaveBeenCalled();
    expect(host.calls.map((c) => c.name)).not.toContain('activity_export_csv');
  });
});

describe('DataWipeCard', () => {
  it('counts the recordings, holds the focus on cancel and closes whatever the outcome', async () => {
    host.answer = (name) => {
      if (name === 'vorgaenge_list') return Promise.resolve([{ id: 'a' }, { id: 'b' }]);
      if (name === 'data_wipe') return Promise.reject({ code: 'E-APP-05', message: 'failed' });
      return Promise.resolve(null);
    };
    render(<DataWipeCard />);
    await act(settle);
    expect(screen.queryByText('FileVault is off')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Delete everything …' }));
    await act(settle);
    expect(screen.getByText('2 recordings will be deleted. This cannot be undone.')).toBeTruthy();
    expect(document.activeElement?.textContent).toBe('Cancel');
    fireEvent.click(screen.getByRole('button', { name: 'Delete permanently' }));
    await act(settle);
    expect(host.calls.map((c) => c.name)).toContain('data_wipe');
    expect(screen.queryByText(/will be deleted/)).toBeNull();
  });
});
