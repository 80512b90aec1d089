import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { appCommands, endSubscriptions, listenEvent, typesCache, useEventCache } from '../../bridge';
import { dayBucket, type DayBucket } from '../../i18n';
import { Card, EmptyState, Icon, PageHeader, Segmented, Skeleton } from '../../kit';
import { folderPath, scopeFilter, sameScope, ALL_SCOPE, type Org, type Scope } from '../../library/folderTree';
import { LibrarySidebar } from '../../library/LibrarySidebar';
import { showOrganizeMenu } from '../../library/OrganizeMenu';
import { RecordingRow, type IndexEntry, type LiveProgress } from '../../library/RecordingRow';
import { effectiveType, isBuiltinCategory, type RecordingType } from '../../library/recordingType';
import { nextSelection, type SelectMode } from '../../library/selection';
import '../../library/library.css';
import { useSearchIndexStatus } from '../../search/indexStatus';
import { LibrarySearchResults } from '../../search/LibrarySearchResults';
import { useLibrarySearchQuery, type SearchFilters } from '../../search/LibrarySearchQuery';
import { t } from '../../texts';
import { confirmAction } from '../../kit/dialogs';
import { runReportedOk, setSourcesIncluded, useBrainStatus, useSourceStates } from '../../brain/store';

export interface LibraryViewProps {
  revision: number;
  onOpen: (id: string, seek?: number | null) => void;
  onLoadModels: () => void;
  /** Each increase asks for the search field's focus. */
  searchFocus: number;
}

const DAY_CLASSES: readonly DayBucket[] = ['today', 'yesterday', 'week', 'older'];

function readOrg(answer: unknown): Org {
  const a = (answer ?? {}) as { folders?: unknown; labels?: unknown };
  return {
    folders: Array.isArray(a.folders) ? (a.folders as Org['folders']) : [],
    labels: Array.isArray(a.labels) ? (a.labels as Org['labels']) : [],
  };
}

/** The search filters of the view's type filter, scope and rerank state. */
export function searchFilters(typeFilter: string, scope: Scope, rerank: boolean): SearchFilters {
  const filters: SearchFilters = { rerank };
  if (isBuiltinCategory(typeFilter)) filters.category = typeFilter;
  if (scope.kind === 'folder') filters.folderId = scope.id;
  if (scope.kind === 'label') filters.labelId = scope.id;
  return filters;
}

export function LibraryView({ revision, onOpen, onLoadModels, searchFocus }: LibraryViewProps) {
  const [entries, setEntries] = useState<IndexEntry[] | undefined>(undefined);
  const [org, setOrg] = useState<Org | undefined>(undefined);
  const [scope, setScope] = useState<Scope>(ALL_SCOPE);
  const [typeFilter, setTypeFilter] = useState('all');
  const [query, setQuery] = useState('');
  const [rerankQuery, setRerankQuery] = useState<string | null>(null);
  const [live, setLive] = useState<ReadonlyMap<string, LiveProgress>>(new Map());
  const [selection, setSelection] = useState<string[]>([]);
  const brain = useBrainStatus();
  const brainOn = brain?.enabled === true;
  const [reloadCounter, setReloadCounter] = useState(0);
  const types = useEventCache(typesCache) as RecordingType[] | undefined;
  const searchRef = useRef<HTMLInputElement>(null);
  const reload = () => setReloadCounter((n) => n + 1);

  useEffect(() => {
    let alive = true;
    appCommands.vorgaenge_list().then(
      (answer) => {
        if (alive && Array.isArray(answer)) setEntries(answer as IndexEntry[]);
      },
      () => undefined,
    );
    appCommands.folders_list().then(
      (answer) => {
        if (alive) setOrg(readOrg(answer));
      },
      () => {
        if (alive) setOrg((old) => old ?? { folders: [], labels: [] });
      },
    );
    return () => {
      alive = false;
    };
  }, [revision, reloadCounter]);

  useEffect(() => {
    const subs = [
      listenEvent('folders-changed', () => reload()),
      listenEvent('vorgang-progress', (p) => {
        if (!p || typeof p.id !== 'string') return;
        setLive((old) => new Map(old).set(p.id, p));
      }),
    ];
    return () => endSubscriptions(subs);
  }, []);

  const known = entries !== undefined;
  useEffect(() => {
    if (searchFocus > 0 && searchRef.current) {
      searchRef.current.focus();
      searchRef.current.select();
    }
  }, [searchFocus, known]);

  const filtered = useMemo(() => {
    if (!entries) return undefined;
    const typed = typeFilter === 'all' ? entries : entries.filter((e) => effectiveType(e, types) === typeFilter);
    return scopeFilter(typed, scope, org);
  }, [entries, typeFilter, scope, org, types]);

  const groups = useMemo(() => {
    const now = Date.now();
    const by = new Map<DayBucket, IndexEntry[]>();
    for (const e of filtered ?? []) {
      const bucket = dayBucket(e.recordedMs, now);
      let list = by.get(bucket);
      if (!list) by.set(bucket, (list = []));
      list.push(e);
    }
    return DAY_CLASSES.filter((d) => by.has(d)).map((d) => ({ day: d, entries: by.get(d)! }));
  }, [filtered]);
  const flat = useMemo(() => groups.flatMap((g) => g.entries), [groups]);

  const trimmed = query.trim();
  const filters = searchFilters(typeFilter, scope, trimmed !== '' && trimmed === rerankQuery);
  const search = useLibrarySearchQuery(query, filters);
  const index = useSearchIndexStatus();

  const changeScope = (next: Scope) => {
    if (!sameScope(next, scope)) setSelection([]);
    setScope(next);
  };
  const onSelect = (id: string, mode: SelectMode) =>
    setSelection((old) => nextSelection(old, flat.map((e) => e.id), id, mode));

  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Escape' && query !== '') {
      event.preventDefault();
      event.stopPropagation();
      event.nativeEvent.stopImmediatePropagation();
      setQuery('');
    } else if (event.key === 'Enter' && trimmed !== '') {
      setRerankQuery(trimmed);
    }
  };

  let title = t('library.title');
  if (scope.kind === 'folder' && org) title = folderPath(org.folders, scope.id) || title;
  if (scope.kind === 'label' && org) title = org.labels.find((l) => l.id === scope.id)?.name || title;

  const filterOptions = [
    { value: 'all', label: t('category.filter_all') },
    ...(types ?? []).map((ty) => ({
      value: ty.id,
      label: ty.builtin || isBuiltinCategory(ty.id) ? t(`category.filter_${ty.id}`) : (ty.name ?? ty.id),
    })),
  ];

  // The first 300 recordings outside sealed folders carry a knowledge dot.
  const sealed = new Set((org?.folders ?? []).filter((f) => f.sealed).map((f) => f.id));
  const brainIds = brainOn ? (entries ?? []).filter((e) => !e.folderId || !sealed.has(e.folderId)).slice(0, 300).map((e) => e.id) : [];
  const brainStates = useSourceStates(brainIds, brainOn);
  const includeSources = async (ids: string[], include: boolean) => {
    if (!include) {
      const ok = await confirmAction({
        title: t('brain.library.remove_title', { count: ids.length }),
        body: t('brain.state.remove_body'),
        confirmLabel: t('brain.state.remove'),
        danger: true,
      });
      if (!ok) return;
    }
    await runReportedOk(
      () => setSourcesIncluded(ids, include),
      undefined,
    );
  };
  const brainMenuItems = (targets: string[]) => [
    { label: t('brain.library.add'), run: () => includeSources(targets, true), separatorBefore: true },
    { label: t('brain.library.remove'), run: () => includeSources(targets, false) },
  ];

  let content;
  if (!entries) {
    content = (
      <Card>
        <div className="library-skeleton">
          <Skeleton />
          <Skeleton />
          <Skeleton />
        </div>
      </Card>
    );
  } else if (trimmed !== '') {
    content = (
      <LibrarySearchResults
        query={query}
        entries={filtered}
        hits={search.hits}
        loading={search.loading}
        status={index.status}
        progress={index.progress}
        org={org}
        live={live}
        onOpen={onOpen}
        onDeleted={reload}
        onLoadModels={onLoadModels}
      />
    );
  } else if (groups.length === 0) {
    content = <EmptyState icon="library" title={t('library.empty_title')} />;
  } else {
    content = groups.map((g) => (
      <section key={g.day} className="library-group" data-day={g.day}>
        <h2 className="library-group-title">{t(`library.group_${g.day}`)}</h2>
        <Card>
          <ul className="recording-list">
            {g.entries.map((entry) => (
              <RecordingRow
                key={entry.id}
                entry={entry}
                live={live.get(entry.id)}
                onOpen={onOpen}
                onDeleted={reload}
                org={org}
                selected={selection.includes(entry.id)}
                selection={selection}
                onSelect={onSelect}
                brainState={brainOn ? brainStates[entry.id]?.state : undefined}
                brainMenuItems={brainOn ? brainMenuItems : undefined}
              />
            ))}
          </ul>
        </Card>
      </section>
    ));
  }

  return (
    <div className="library-view" data-view="library">
      {org && <LibrarySidebar org={org} scope={scope} onScope={changeScope} />}
      <div className="library-main">
        <PageHeader title={title} />
        {selection.length > 1 && org && (
          <div className="library-bulk" role="toolbar">
            <span className="library-bulk-count">{t('folders.selected', { count: selection.length })}</span>
            <button
              type="button"
              className="library-link"
              onClick={() => void showOrganizeMenu({ ids: selection, ticked: [], org, currentFolder: null })}
            >
              {t('folders.organize')}
            </button>
            {brainOn && (
              <>
                <button type="button" className="library-link" onClick={() => void includeSources(selection, true)}>
                  {t('brain.library.add')}
                </button>
                <button type="button" className="library-link" onClick={() => void includeSources(selection, false)}>
                  {t('brain.library.remove')}
                </button>
              </>
            )}
            <span className="library-bulk-spacer" />
            <button type="button" className="library-link" onClick={() => setSelection([])}>
              {t('folders.clear_selection')}
            </button>
          </div>
        )}
        {entries && entries.length > 0 && (
          <div className="library-tools">
            <label className="library-search">
              <Icon name="search" size={15} />
              <input
                ref={searchRef}
                type="search"
                className="library-search-input"
                placeholder={t('search.placeholder')}
                aria-label={t('search.label')}
                value={query}
                onChange={(event) => setQuery(event.target.value)}
                onKeyDown={onSearchKey}
              />
              <kbd className="library-search-hint">{t('search.shortcut_hint')}</kbd>
            </label>
            <Segmented
              label={t('category.filter_label')}
              value={typeFilter}
              options={filterOptions}
              onChange={(value) => {
                setTypeFilter(value);
                void appCommands.log_ui('library.filter');
              }}
            />
          </div>
        )}
        <div className="library-content">{content}</div>
      </div>
    </div>
  );
}
