import { describe, expect, it, vi, beforeEach } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { ConfirmHost, PromptHost } from '../kit/dialogs';
import { KnowledgeView, MERGE_SEARCH_MS, learningShare, sortEntities, type GraphNode } from './views';
import { TOUR_DONE_KEY, resetBrainStore, type BrainStatus } from './store';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});
beforeEach(() => {
  resetBrainStore();
  window.localStorage.setItem(TOUR_DONE_KEY, '1');
});

const calls = (name: string) => host.calls.filter((c) => c.name === name);
const base: BrainStatus = { enabled: true, ready: true, missingModels: [], sources: 3, pending: 0, nodes: 4 };
const node = (id: string, label: string, weight: number, kind: GraphNode['kind'] = 'person'): GraphNode => ({
  id,
  kind,
  label,
  weight,
  cluster: null,
  sourceIds: ['r1'],
  updatedMs: 0,
});

function core(status: BrainStatus, extra: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  host.answer = async (name, args) => {
    if (extra[name]) return extra[name](args);
    if (name === 'brain_status') return status;
    if (name === 'knowledge_graph') return { nodes: [node('a', 'Anna', 3), node('b', 'Bert', 2), node('c', 'Cleo', 1)] };
    if (name === 'knowledge_profile')
      return { node: node(String(args?.nodeId), 'Anna', 3), dossier: null, notes: '', related: [], quotes: [], timeline: [] };
    return null;
  };
}

describe('learning progress', () => {
  it.each([
    ['no event: sources of sources + pending, reading', null, { share: 0.25, done: 3, total: 12, phaseKey: 'brain.progress.phase.reading' }],
    ['an event with a total wins', { phase: 'learning', done: 5, total: 10 }, { share: 0.5, done: 5, total: 10, phaseKey: 'brain.progress.phase.learning' }],
    ['total 0 falls back; unknown phase reads', { phase: 'extract', done: 0, total: 0 }, { share: 0.25, done: 3, total: 12, phaseKey: 'brain.progress.phase.reading' }],
  ])('%s', (_, progress, want) => {
    expect(learningShare({ ...base, ready: false, sources: 3, pending: 9 }, progress)).toEqual(want);
  });

  it('shows the reading text and the count before any event', async () => {
    core({ ...base, ready: false, sources: 3, pending: 9 });
    render(<KnowledgeView initialFocus={null} onOpenEntry={() => undefined} />);
    await act(settle);
    expect(screen.getByText('Reading your recordings …')).toBeTruthy();
    expect(screen.getByText('3 of 12')).toBeTruthy();
  });

  it('nothing learned and nothing pending shows no count', () => {
    expect(learningShare({ ...base, sources: 0, pending: 0 }, null)).toMatchObject({ share: 0, total: 0 });
  });
});

it('sorts by weight, then label', () => {
  const sorted = sortEntities([node('1', 'Zed', 1), node('2', 'Amy', 1), node('3', 'Max', 5), node('4', 'T', 9, 'topic')], ['person']);
  expect(sorted.map((n) => n.label)).toEqual(['Max', 'Amy', 'Zed']);
});

describe('entity list and profile', () => {
  async function openPeople() {
    render(
      <>
        <ConfirmHost />
        <PromptHost />
        <KnowledgeView initialFocus={null} onOpenEntry={() => undefined} />
      </>,
    );
    await act(settle);
    fireEvent.click(screen.getByRole('tab', { name: /People/ }));
    await act(settle);
  }

  it('arrow keys move the selection within the ends; deselecting frees the panel space', async () => {
    core(base);
    await openPeople();
    const list = screen.getByRole('listbox');
    fireEvent.keyDown(list, { key: 'ArrowUp' });
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    await act(settle);
    const selected = () => screen.getAllByRole('option').filter((o) => o.getAttribute('aria-selected') === 'true').map((o) => o.textContent);
    expect(selected()[0]).toContain('Cleo');
    expect(document.querySelector('.brain-list.has-profile')).not.toBeNull();
    fireEvent.click(screen.getByText('Cleo'));
    await act(settle);
    expect(selected()).toEqual([]);
    expect(document.querySelector('.brain-list.has-profile')).toBeNull();
    expect(document.querySelector('.brain-profile')).toBeNull();
  });

  it('a long list puts only the rows in sight in the page', async () => {
    const many = Array.from({ length: 400 }, (_, i) => node(`p${i}`, `Person ${String(i).padStart(3, '0')}`, 1000 - i));
    core(base, { knowledge_graph: () => ({ nodes: many }) });
    await openPeople();
    expect(screen.getByText('400 entries')).toBeTruthy();
    const rows = screen.getAllByRole('option').length;
    expect(rows).toBeGreaterThan(10);
    expect(rows).toBeLessThan(60);
    expect(screen.getByText('Person 000')).toBeTruthy();
    expect(screen.queryByText('Person 399')).toBeNull();
  });

  it('a dossier is drawn as markup, and markup-like input stays text', async () => {
    core(base, {
      knowledge_profile: (args) => ({
        node: node(String(args?.nodeId), 'Anna', 3),
        dossier: '**Anna** leads the garden project.\n- <img src=x onerror="alert(1)">',
        notes: '',
        related: [],
        quotes: [],
        timeline: [],
      }),
    });
    await openPeople();
    fireEvent.click(screen.getByText('Anna'));
    await act(settle);
    const dossier = document.querySelector('.brain-dossier') as HTMLElement;
    expect(dossier.querySelector('strong')?.textContent).toBe('Anna');
    expect(dossier.querySelector('img')).toBeNull();
    expect(dossier.textContent).toContain('<img src=x onerror="alert(1)">');
  });

  it('one merge character sends no search; two do after the pause', async () => {
    core(base, { knowledge_search: () => ({ nodes: [node('b', 'Bert', 2), node('a', 'Anna', 3), node('t', 'Bern', 1, 'topic')], hits: [] }) });
    await openPeople();
    fireEvent.click(screen.getByText('Anna'));
    await act(settle);
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Merge' }));
    const field = screen.getByLabelText('Search entry …');
    fireEvent.change(field, { target: { value: ' B ' } });
    await act(async () => {
      vi.advanceTimersByTime(MERGE_SEARCH_MS * 3);
      await settle();
    });
    expect(calls('knowledge_search')).toHaveLength(0);
    fireEvent.change(field, { target: { value: 'Be' } });
    await act(async () => {
      vi.advanceTimersByTime(MERGE_SEARCH_MS);
      await settle();
    });
    expect(calls('knowledge_search')).toHaveLength(1);
    // Same kind only, never the node itself.
    expect(document.querySelectorAll('.brain-merge .brain-link-row')).toHaveLength(1);
  });

  it('renaming to the same label sends nothing; a new label renames', async () => {
    core(base);
    await openPeople();
    fireEvent.click(screen.getByText('Anna'));
    await act(settle);
    for (const [typed, sent] of [
      ['Anna', 0],
      ['Anna K.', 1],
    ] as const) {
      fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
      await act(settle);
      const input = screen.getByLabelText('Name') as HTMLInputElement;
      fireEvent.change(input, { target: { value: typed } });
      fireEvent.click(screen.getAllByRole('button', { name: 'Save' }).at(-1) as HTMLElement);
      await act(settle);
      expect(calls('knowledge_rename')).toHaveLength(sent);
    }
    expect(calls('knowledge_rename')[0].args).toEqual({ nodeId: 'a', label: 'Anna K.' });
  });

  it('notes typed and closed at once are still saved', async () => {
    core(base);
    await openPeople();
    fireEvent.click(screen.getByText('Anna'));
    await act(settle);
    fireEvent.change(screen.getByLabelText('My notes'), { target: { value: 'Call back' } });
    fireEvent.click(screen.getByRole('button', { name: 'Close profile' }));
    await act(settle);
    expect(calls('knowledge_notes_save').map((c) => c.args)).toEqual([{ nodeId: 'a', notes: 'Call back' }]);
  });
});

it('the export runs once a folder is chosen, with the keep-up-to-date choice', async () => {
  core(base);
  host.shell = async (op: string) => (op === 'dialog.open' ? '/tmp/vault' : null);
  render(<KnowledgeView initialFocus={null} onOpenEntry={() => undefined} />);
  await act(settle);
  fireEvent.click(screen.getByRole('button', { name: 'Export to Obsidian' }));
  await act(settle);
  const dialog = document.querySelector('dialog[open]') as HTMLElement;
  const run = within(dialog).getByRole('button', { name: 'Export' }) as HTMLButtonElement;
  expect(run.disabled).toBe(true);
  expect(within(dialog).getByText('No folder chosen')).toBeTruthy();
  fireEvent.click(within(dialog).getByRole('button', { name: 'Choose folder …' }));
  await act(settle);
  expect(within(dialog).getByText('/tmp/vault')).toBeTruthy();
  fireEvent.click(within(dialog).getByRole('switch'));
  fireEvent.click(run);
  await act(settle);
  expect(calls('knowledge_export_obsidian').map((c) => c.args)).toEqual([{ path: '/tmp/vault', sync: true }]);
  expect(document.querySelector('dialog[open]')).toBeNull();
});

it('the introduction\'s link opens the questions, with the space the models need', async () => {
  core({ ...base, enabled: false, ready: false, missingModels: [{ id: 'm', name: 'M', sizeBytes: 1_234_567 } as never] });
  render(<KnowledgeView initialFocus={null} onOpenEntry={() => undefined} />);
  await act(settle);
  fireEvent.click(screen.getByRole('button', { name: 'Questions and answers ›' }));
  await act(settle);
  const dialog = document.querySelector('dialog[open]') as HTMLElement;
  expect(within(dialog).getByText('Questions about Vuzodo Davad')).toBeTruthy();
  expect(dialog.textContent).toContain('1.2');
  fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
  await act(settle);
  expect(document.querySelector('dialog[open]')).toBeNull();
});

it('the tour shows until done and is remembered', async () => {
  window.localStorage.removeItem(TOUR_DONE_KEY);
  core(base);
  render(<KnowledgeView initialFocus={null} onOpenEntry={() => undefined} />);
  await act(settle);
  expect(screen.getByText('Step 1 of 3')).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: 'Skip' }));
  await act(settle);
  expect(screen.queryByText('Step 1 of 3')).toBeNull();
  expect(window.localStorage.getItem(TOUR_DONE_KEY)).toBe('1');
});
