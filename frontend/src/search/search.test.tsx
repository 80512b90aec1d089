import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { HighlightedSnippet } from './HighlightedSnippet';
import { useLibrarySearchQuery, type SearchFilters, type SearchHit } from './LibrarySearchQuery';
import { ContentHitGroup, contentGroups } from './LibrarySearchResults';
import { searchStems, snippetPieces } from './stems';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

describe('stems and marks', () => {
  it.each([
    ['nine letters give six', 'Protokoll', ['protok']],
    ['five give four', 'Markt', ['mark']],
    ['four give three', 'Haus', ['hau']],
    ['three-letter words give none', 'der die das', []],
    ['words split at any non-letter, duplicates dropped', 'Köln-Bonn, köln!', ['köl', 'bon']],
  ])('%s', (_, query, want) => {
    expect(searchStems(query)).toEqual(want);
  });

  it.each([
    ['a longer form in another case', 'Sitzungsprotokolle und PROTOKOLL', 'Protokoll', ['PROTOKOLL']],
    ['a word that starts with the stem', 'die Protokolle heute', 'Protokoll', ['Protokolle']],
    ['upper-case query, mixed-case text', 'Frau Müllers Akte', 'MÜLLER', ['Müllers']],
  ])('marks %s', (_, snippet, query, marked) => {
    expect(snippetPieces(snippet, searchStems(query)).filter((p) => p.marked).map((p) => p.text)).toEqual(marked);
  });

  it('draws marks as elements and markup as text', () => {
    const { container } = render(<HighlightedSnippet snippet={'<b>Markt</b> am Markte'} query="Markt" />);
    expect([...container.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['Markt', 'Markte']);
    expect(container.querySelector('b')).toBeNull();
    expect(container.textContent).toBe('<b>Markt</b> am Markte');
  });

  it('without stems leaves the snippet unmarked', () => {
    const { container } = render(<HighlightedSnippet snippet="ein Tag" query="ein" />);
    expect(container.querySelectorAll('mark')).toHaveLength(0);
    expect(container.textContent).toBe('ein Tag');
  });
});

describe('content groups', () => {
  const hit = (sourceId: string, part = 'content'): SearchHit => ({ sourceId, part, title: sourceId, recordedMs: 1, snippet: 's' });
  it('groups by recording in first-seen order and drops recordings not listed', () => {
    const hits = [hit('a'), hit('b'), hit('a'), hit('sealed'), hit('a', 'title')];
    const groups = contentGroups(hits, [{ id: 'a', recordedMs: 0 }, { id: 'b', recordedMs: 0 }]);
    expect(groups.map((g) => [g.sourceId, g.hits.length])).toEqual([['a', 2], ['b', 1]]);
    expect(contentGroups(hits, undefined).map((g) => g.sourceId)).toEqual(['a', 'b', 'sealed']);
  });
});

describe('ContentHitGroup', () => {
  it('shows three of five places, expands, and opens a place at its start', async () => {
    const hits: SearchHit[] = [0, 1, 2, 3, 4].map((i) => ({ sourceId: 'r', part: 'content', start: 65 * i, snippet: `Markt ${i}`, match: i === 0 ? 'semantic' : 'lexical' }));
    const opened: [string, number | null | undefined][] = [];
    render(
      <ul>
        <ContentHitGroup group={{ sourceId: 'r', title: '', recordedMs: 0, hits }} query="Markt" onOpen={(id, seek) => opened.push([id, seek])} />
      </ul>,
    );
    expect(document.querySelectorAll('.content-hit')).toHaveLength(3);
    expect(screen.getByText('matches the meaning', { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Jump to the place at 1:05' }));
    fireEvent.click(screen.getByText('Untitled'));
    expect(opened).toEqual([['r', 65], ['r', null]]);
    fireEvent.click(screen.getByText('+ 2 more places'));
    expect(document.querySelectorAll('.content-hit')).toHaveLength(5);
    expect(screen.queryByText('+ 2 more places')).toBeNull();
    await act(settle);
    expect(host.calls.filter((c) => c.name === 'log_ui').map((c) => c.args?.action)).toEqual(['search.open_hit', 'search.open_hit']);
  });
});

function Probe({ query, filters }: { query: string; filters: SearchFilters }) {
  const { hits, loading } = useLibrarySearchQuery(query, filters);
  return <div data-testid="q" data-loading={String(loading)} data-hits={hits === undefined ? 'none' : hits.map((h) => h.sourceId).join(',')} />;
}

describe('useLibrarySearchQuery', () => {
  const sent = () => host.calls.filter((c) => c.name === 'search_query').map((c) => c.args);
  const state = () => {
    const el = document.querySelector('[data-testid="q"]') as HTMLElement;
    return { loading: el.dataset.loading, hits: el.dataset.hits };
  };
  const advance = async (ms: number) => {
    await act(async () => {
      vi.advanceTimersByTime(ms);
      await settle();
    });
  };

  it('sends one request for two quick edits, after 250 ms', async () => {
    vi.useFakeTimers();
    const filters = { rerank: false };
    const { rerender } = render(<Probe query="Pro" filters={filters} />);
    await advance(100);
    rerender(<Probe query=" Protokoll " filters={filters} />);
    await advance(249);
    expect(sent()).toEqual([]);
    expect(state().loading).toBe('true');
    await advance(1);
    expect(sent()).toEqual([{ text: 'Protokoll', filters: { rerank: false } }]);
  });

  it('drops a late answer to an older request', async () => {
    vi.useFakeTimers();
    const answers: Record<string, (v: unknown) => void> = {};
    host.answer = (name, args) =>
      name === 'search_query' ? new Promise((resolve) => (answers[String(args?.text)] = resolve)) : Promise.resolve(null);
    const { rerender } = render(<Probe query="alt" filters={{ rerank: false }} />);
    await advance(250);
    rerender(<Probe query="neu" filters={{ rerank: false }} />);
    await advance(250);
    await act(async () => {
      answers.neu([{ sourceId: 'new', part: 'content' }]);
      await settle();
    });
    await act(async () => {
      answers.alt([{ sourceId: 'old', part: 'content' }]);
      await settle();
    });
    expect(state()).toEqual({ loading: 'false', hits: 'new' });
  });

  it('sends at once with rerank after Enter, and delayed again when typing on', async () => {
    vi.useFakeTimers();
    const { rerender } = render(<Probe query="Markt" filters={{ rerank: true }} />);
    await advance(0);
    expect(sent()).toEqual([{ text: 'Markt', filters: { rerank: true } }]);
    rerender(<Probe query="Markth" filters={{ rerank: false }} />);
    await advance(249);
    expect(sent()).toHaveLength(1);
    await advance(1);
    expect(sent()[1]).toEqual({ text: 'Markth', filters: { rerank: false } });
  });

  it('an empty query sends nothing and clears the hits; a failure gives an empty list', async () => {
    vi.useFakeTimers();
    host.answer = (name) => (name === 'search_query' ? Promise.reject({ code: 'E-APP-01', message: 'x' }) : Promise.resolve(null));
    const { rerender } = render(<Probe query="Wort" filters={{ rerank: false }} />);
    await advance(250);
    expect(state()).toEqual({ loading: 'false', hits: '' });
    rerender(<Probe query="  " filters={{ rerank: false }} />);
    await advance(500);
    expect(state()).toEqual({ loading: 'false', hits: 'none' });
    expect(sent()).toHaveLength(1);
  });
});
