// The library's search results: title matches and places found in content.
import { useState } from 'react';
import { appCommands } from '../bridge';
import { formatDuration, formatNumber, formatWhen } from '../i18n';
import { Card, EmptyState, Icon, ProgressBar } from '../kit';
import type { Org } from '../library/folderTree';
import { RecordingRow, type IndexEntry, type LiveProgress } from '../library/RecordingRow';
import { t } from '../texts';
import { HighlightedSnippet } from './HighlightedSnippet';
import type { SearchStatus, SearchProgress } from './indexStatus';
import type { SearchHit } from './LibrarySearchQuery';
import { lowerCase } from './stems';

export const PLACES_SHOWN = 3;

export interface ContentGroup {
  sourceId: string;
  title: string;
  recordedMs: number;
  hits: SearchHit[];
}

/** Content hits by recording, in the order each first appears; only visible ones while entries are known. */
export function contentGroups(hits: readonly SearchHit[], visible: readonly IndexEntry[] | undefined): ContentGroup[] {
  const keep = visible ? new Set(visible.map((e) => e.id)) : undefined;
  const groups = new Map<string, ContentGroup>();
  for (const hit of hits) {
    if (hit.part !== 'content') continue;
    if (keep && !keep.has(hit.sourceId)) continue;
    let g = groups.get(hit.sourceId);
    if (!g) {
      g = { sourceId: hit.sourceId, title: hit.title ?? '', recordedMs: hit.recordedMs ?? 0, hits: [] };
      groups.set(hit.sourceId, g);
    }
    g.hits.push(hit);
  }
  return [...groups.values()];
}

export function titleMatches(query: string, visible: readonly IndexEntry[], hits: readonly SearchHit[] | undefined): IndexEntry[] {
  const needle = lowerCase(query.trim());
  const byHit = new Set((hits ?? []).filter((h) => h.part === 'title').map((h) => h.sourceId));
  return visible.filter((e) => byHit.has(e.id) || lowerCase(e.title ?? '').includes(needle));
}

export function ContentHitGroup({
  group,
  query,
  onOpen,
}: {
  group: ContentGroup;
  query: string;
  onOpen: (id: string, seek?: number | null) => void;
}) {
  const [expanded, setExpanded] = useState(false);
  const shown = expanded ? group.hits : group.hits.slice(0, PLACES_SHOWN);
  const hidden = group.hits.length - shown.length;
  const open = (seek: number | null) => {
    void appCommands.log_ui('search.open_hit');
    onOpen(group.sourceId, seek);
  };
  return (
    <li className="content-group" data-id={group.sourceId}>
      <button type="button" className="content-group-header" onClick={() => open(null)}>
        <span className="content-group-title">{group.title.trim() === '' ? t('library.untitled') : group.title}</span>
        <span className="content-group-when">{formatWhen(group.recordedMs)}</span>
      </button>
      <ul className="content-hits">
        {shown.map((hit, i) => {
          const start = typeof hit.start === 'number' ? hit.start : null;
          const who = hit.heading || hit.speaker;
          return (
            <li key={i}>
              <button
                type="button"
                className="content-hit"
                aria-label={start !== null ? t('search.jump_to', { time: formatDuration(start) }) : undefined}
                onClick={() => open(start)}
              >
                <span className="content-hit-time tabular">{start !== null ? formatDuration(start) : ''}</span>
                <span className="content-hit-text">
                  {who && <span className="content-hit-who">{who}:</span>}
                  <HighlightedSnippet snippet={hit.snippet ?? ''} query={query} />
                  {hit.match === 'semantic' && <span className="content-hit-meaning">· {t('search.by_meaning')}</span>}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      {hidden > 0 && (
        <button type="button" className="library-link content-more" onClick={() => setExpanded(true)}>
          {t('search.more_places', { count: hidden })}
        </button>
      )}
    </li>
  );
}

export interface LibrarySearchResultsProps {
  query: string;
  entries: IndexEntry[] | undefined;
  hits: SearchHit[] | undefined;
  loading: boolean;
  status: SearchStatus | undefined;
  progress: SearchProgress | undefined;
  org: Org | undefined;
  live: ReadonlyMap<string, LiveProgress>;
  onOpen: (id: string, seek?: number | null) => void;
  onDeleted: () => void;
  onLoadModels: () => void;
}

export function LibrarySearchResults(props: LibrarySearchResultsProps) {
  const { query, entries, hits, loading, status, progress, org, live, onOpen, onDeleted, onLoadModels } = props;
  const visible = entries ? entries.filter((e) => !e.sealed) : [];
  const titles = entries ? titleMatches(query, visible, hits) : [];
  const groups = contentGroups(hits ?? [], entries ? visible : undefined);
  return (
    <div className="search-results">
      {progress && (
        <div className="search-preparing">
          <span>
            {t('search.preparing', { done: formatNumber(progress.done), total: formatNumber(progress.total) })}
          </span>
          <ProgressBar value={progress.total > 0 ? progress.done / progress.total : 0} />
        </div>
      )}
      {status && status.enabled === false && (
        <div className="search-semantic-hint">
          <Icon name="sparkle" size={15} />
          <span>{t('search.semantic_hint')}</span>
          <button
            type="button"
            className="library-link"
            onClick={() => {
              void appCommands.log_ui('search.load_model');
              onLoadModels();
            }}
          >
            {t('search.semantic_hint_action')}
          </button>
        </div>
      )}
      {titles.length > 0 && (
        <section className="library-group">
          <h2 className="library-group-title">{t('search.group_title')}</h2>
          <Card>
            <ul className="recording-list">
              {titles.map((entry) => (
                <RecordingRow key={entry.id} entry={entry} live={live.get(entry.id)} onOpen={onOpen} onDeleted={onDeleted} org={org} />
              ))}
            </ul>
          </Card>
        </section>
      )}
      {groups.length > 0 && (
        <section className="library-group">
          <h2 className="library-group-title">{t('search.group_content')}</h2>
          <Card>
            <ul className="content-groups">
              {groups.map((g) => (
                <ContentHitGroup key={g.sourceId} group={g} query={query} onOpen={onOpen} />
              ))}
            </ul>
          </Card>
        </section>
      )}
      {loading && hits === undefined && <p className="search-searching">{t('search.searching')}</p>}
      {!loading && hits !== undefined && titles.length === 0 && groups.length === 0 && (
        <EmptyState icon="search" title={t('search.no_results')}>
          {t('search.no_results_hint')}
        </EmptyState>
      )}
    </div>
  );
}
