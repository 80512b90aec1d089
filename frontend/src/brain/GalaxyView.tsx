// The galaxy tab: the whole knowledge base to zoom through, in 3D or as a map,
// with search, filters, zoom controls, the path and the focused entity's profile.
import { Component, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { appCommands, listenEvent } from '../bridge';
import { formatDuration, formatNumber, formatWhen } from '../i18n/format';
import { Icon } from '../kit/icons';
import { isMacPlatform, keyLabel } from '../kit/keys';
import { useReducedMotion } from '../kit/theme';
import { Skeleton } from '../kit/status';
import { t } from '../texts';
import { folderTreeOrder, type Org } from '../library/folderTree';
import {
  GalaxyRenderer3D,
  GraphMap2D,
  KIND_COLOURS,
  VIEW_ICON,
  buildLevelGraph,
  filterGraph,
  levelGraphFilter,
  levelKey,
  useSemanticLevels,
  zoomLevelChange,
  type CameraHandle,
  type GraphAnswer,
  type GraphAnswerNode,
  type LevelStep,
  type PlanetQuote,
  type ViewKind,
  type ViewNode,
  type ZoomReport,
} from './graph/useSemanticLevels';
import {
  CATEGORIES,
  FILTER_KINDS,
  INITIAL_FILTERS,
  KEY_ZOOM,
  RANGES,
  activeFilterCount,
  baseFilter,
  highlightSet,
  moveSelection,
  sourcePredicate,
  toggleKind,
  webglAvailable,
  wheelFactor,
  zoomKey,
  type GalaxyFilters,
  type SearchAnswer,
  type SearchHit,
} from './galaxy';
import { VIEW_MODE_KEY, loadEntityProfile, readLocalFlag, writeLocalFlag, type BrainStatus } from './store';
import { EntityProfilePanel } from './views';

export const NAV_GUARD_MS = 1400;
export const RELOAD_DELAY_MS = 800;
export const SEARCH_DELAY_MS = 220;
const WIDE_PANEL_PX = 1100;


interface Entry {
  labels?: string[];
  category?: string | null;
}

export interface GalaxyViewProps {
  status: BrainStatus;
  org: Org;
  entries: ReadonlyMap<string, Entry>;
  initialFocus: string | null;
  onOpenEntry: (id: string, seek?: number | null) => void;
  onOpenDocument: (id: string, heading: string | null) => void;
}

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});
const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

function readAnswerNode(v: unknown): GraphAnswerNode {
  const n = obj(v);
  return {
    id: String(n.id ?? ''),
    kind: String(n.kind ?? 'topic'),
    label: String(n.label ?? ''),
    weight: num(n.weight),
    cluster: typeof n.cluster === 'number' ? n.cluster : null,
    sourceIds: Array.isArray(n.sourceIds) ? n.sourceIds.map(String) : [],
    updatedMs: num(n.updatedMs),
  };
}

export function readGraphAnswer(v: unknown): GraphAnswer {
  const a = obj(v);
  const list = (x: unknown) => (Array.isArray(x) ? x : []);
  return {
    nodes: list(a.nodes).map(readAnswerNode),
    edges: list(a.edges).map((e) => {
      const x = obj(e);
      return { id: String(x.id ?? ''), source: String(x.source ?? ''), target: String(x.target ?? ''), kind: String(x.kind ?? ''), weight: num(x.weight, 1) };
    }),
    clusters: list(a.clusters).map((c) => {
      const x = obj(c);
      return { id: num(x.id), label: String(x.label ?? ''), size: num(x.size) };
    }),
  };
}

function readQuotes(profile: unknown): PlanetQuote[] {
  const list = obj(profile).quotes;
  return (Array.isArray(list) ? list : []).map((q) => {
    const x = obj(q);
    return {
      text: String(x.text ?? ''),
      sourceId: String(x.sourceId ?? ''),
      sourceKind: x.sourceKind === 'document' ? 'document' : 'recording',
      start: typeof x.start === 'number' ? x.start : null,
      heading: typeof x.heading === 'string' ? x.heading : null,
    };
  });
}

export function readSearchAnswer(v: unknown): SearchAnswer {
  const a = obj(v);
  return {
    nodes: (Array.isArray(a.nodes) ? a.nodes : []).map(readAnswerNode),
    hits: (Array.isArray(a.hits) ? a.hits : []).map((h) => {
      const x = obj(h);
      return {
        sourceId: String(x.sourceId ?? ''),
        sourceKind: x.sourceKind === 'document' ? 'document' : 'recording',
        title: String(x.title ?? ''),
        snippet: String(x.snippet ?? ''),
        recordedMs: num(x.recordedMs),
        start: typeof x.start === 'number' ? x.start : null,
        heading: typeof x.heading === 'string' ? x.heading : null,
      };
    }),
  };
}

/** Catches a failing 3D scene (no context, a shader) so the map can take over. */
class Boundary3D extends Component<{ onFail: () => void; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch() {
    this.props.onFail();
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

function useBoxSize() {
  const ref = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, size] as const;
}

const inField = (target: EventTarget | null) => {
  const el = target as HTMLElement | null;
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable);
};
const dialogOpen = () => !!document.querySelector('dialog[open]');

export function GalaxyView({ status, org, entries, initialFocus, onOpenEntry, onOpenDocument }: GalaxyViewProps) {
  const levels = useSemanticLevels(t('brainBrand.name'));
  const { path, current } = levels;
  const webgl = useMemo(() => webglAvailable(), []);
  const [mode, setMode] = useState<'3d' | '2d'>(() => (readLocalFlag(VIEW_MODE_KEY) === '2d' || !webgl ? '2d' : '3d'));
  const [failed3d, setFailed3d] = useState(!webgl);
  const [filters, setFilters] = useState<GalaxyFilters>(INITIAL_FILTERS);
  const [panelChoice, setPanelChoice] = useState<boolean | null>(null);
  const [fetched, setFetched] = useState<{ path: LevelStep[]; answer: GraphAnswer } | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [reload, setReload] = useState(0);
  const [quotes, setQuotes] = useState<{ focusId: string; list: PlanetQuote[] } | null>(null);
  const [search, setSearch] = useState<SearchAnswer | null>(null);
  const [hover, setHover] = useState<{ node: ViewNode; x: number; y: number } | null>(null);
  const [clusters, setClusters] = useState<{ id: number; label: string }[]>([]);
  const lastNav = useRef(0);
  const camera = useRef<CameraHandle>(null);
  const pointer = useRef({ x: 0, y: 0 });
  const [boxRef, size] = useBoxSize();
  const reducedMotion = useReducedMotion();
  const now = useMemo(() => Date.now(), [filters.range]);

  const effectiveMode = failed3d ? '2d' : mode;
  const base = useMemo(() => baseFilter(filters, now), [filters, now]);
  const filterJson = JSON.stringify(levelGraphFilter(path, base));
  const navigated = () => {
    lastNav.current = Date.now();
  };

  // The graph of the current step; an answer for an older request is dropped.
  useEffect(() => {
    let live = true;
    const forPath = path;
    appCommands.knowledge_graph(JSON.parse(filterJson)).then(
      (answer) => {
        if (!live) return;
        const graph = readGraphAnswer(answer);
        setLoadError(false);
        setFetched({ path: forPath, answer: graph });
        if (graph.clusters.length > 0) setClusters(graph.clusters.map((c) => ({ id: c.id, label: c.label })));
      },
      () => live && setLoadError(true),
    );
    return () => {
      live = false;
    };
  }, [filterJson, reload]);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const end = listenEvent('knowledge-changed', () => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => setReload((n) => n + 1), RELOAD_DELAY_MS);
    });
    return () => {
      if (timer !== null) clearTimeout(timer);
      void end.then((f) => f(), () => undefined);
    };
  }, []);

  const focusId = current.level === 'planet' ? (current.focusId ?? null) : null;
  useEffect(() => {
    if (focusId === null) return;
    let live = true;
    loadEntityProfile(focusId).then(
      (p) => live && setQuotes({ focusId, list: readQuotes(p) }),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [focusId, reload]);

  // Opening at a given entity: learn the groups first, so the path gets its system step.
  useEffect(() => {
    if (!initialFocus) return;
    let live = true;
    void (async () => {
      let profile: unknown;
      try {
        profile = await loadEntityProfile(initialFocus);
      } catch {
        return;
      }
      let known = clusters;
      if (known.length === 0) {
        try {
          known = readGraphAnswer(await appCommands.knowledge_graph({ kinds: ['topic'] })).clusters;
        } catch {
          known = [];
        }
      }
      if (!live) return;
      const node = readAnswerNode(obj(profile).node);
      levels.openNode(node.id || initialFocus, node.label, node.cluster, known);
    })();
    return () => {
      live = false;
    };
  }, [initialFocus]);

  const predicate = useMemo(() => sourcePredicate(filters, entries), [filters.labelId, filters.category, entries]);
  const drawn = useMemo(() => {
    if (!fetched) return null;
    const last = fetched.path[fetched.path.length - 1];
    const planetQuotes = last.level === 'planet' && quotes !== null && quotes.focusId === last.focusId ? quotes.list : [];
    return filterGraph(buildLevelGraph(fetched.path, fetched.answer, planetQuotes), predicate);
  }, [fetched, quotes, predicate]);
  const fetchedKey = fetched ? levelKey(fetched.path[fetched.path.length - 1]) : 'galaxy';
  const stale = fetchedKey !== levelKey(current);
  const highlight = useMemo(
    () => (drawn ? highlightSet(search, focusId, drawn, stale) : null),
    [search, focusId, drawn, stale],
  );

  const openViewNode = useCallback(
    (node: ViewNode) => {
      void appCommands.log_ui('brain.node_open');
      navigated();
      if (node.kind === 'cluster') {
        levels.openCluster(node.cluster ?? Number(node.id.slice('cluster:'.length)), node.label);
      } else if (node.kind === 'quote') {
        const source = node.sourceIds[0] ?? '';
        if (node.sourceKind === 'document') onOpenDocument(source, node.heading ?? null);
        else onOpenEntry(source, node.start ?? null);
      } else {
        camera.current?.flyTo(node.id);
        levels.openNode(node.id, node.label, node.cluster, clusters);
      }
    },
    [clusters, onOpenDocument, onOpenEntry],
  );

  const goBack = useCallback(() => {
    navigated();
    levels.back();
  }, []);

  const onZoom = useCallback(
    (r: ZoomReport) => {
      if (Date.now() - lastNav.current < NAV_GUARD_MS) return;
      const change = zoomLevelChange(current.level, r.distance, r.fitDistance);
      if (change === 'out') goBack();
      else if (change === 'in' && r.nearestId && drawn) {
        const node = drawn.nodes.find((n) => n.id === r.nearestId);
        if (node && node.kind !== 'quote') openViewNode(node);
      }
    },
    [current.level, drawn, openViewNode, goBack],
  );

  // Escape goes back a level, unless a field or a dialog has it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || inField(e.target) || dialogOpen()) return;
      if (path.length > 1) goBack();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [path.length, goBack]);

  // Zoom keys and the wheel: the view zooms, never the page.
  useEffect(() => {
    const el = boxRef.current;
    if (!el) return;
    const mac = isMacPlatform();
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (target && (target.tagName === 'TEXTAREA' || target.isContentEditable)) return;
      if (dialogOpen()) return;
      const action = zoomKey(e, mac);
      if (!action) return;
      e.preventDefault();
      if (action === 'fit') camera.current?.fit();
      else camera.current?.zoomBy(action === 'in' ? KEY_ZOOM : 1 / KEY_ZOOM, true);
    };
    const onWheel = (e: WheelEvent) => {
      const target = e.target as HTMLElement | null;
      if (!e.ctrlKey && target?.closest?.('[data-zoom-ignore]')) return;
      e.preventDefault();
      camera.current?.zoomBy(wheelFactor(e.deltaY, e.deltaMode, e.ctrlKey), false);
    };
    const onGesture = (e: Event) => e.preventDefault();
    window.addEventListener('keydown', onKey);
    el.addEventListener('wheel', onWheel, { passive: false });
    el.addEventListener('gesturestart', onGesture);
    el.addEventListener('gesturechange', onGesture);
    return () => {
      window.removeEventListener('keydown', onKey);
      el.removeEventListener('wheel', onWheel);
      el.removeEventListener('gesturestart', onGesture);
      el.removeEventListener('gesturechange', onGesture);
    };
  }, []);

  const chooseMode = (next: '3d' | '2d') => {
    void appCommands.log_ui('brain.view_mode');
    setMode(next);
    writeLocalFlag(VIEW_MODE_KEY, next);
  };

  const panelShown = panelChoice ?? size.width >= WIDE_PANEL_PX;
  const active = activeFilterCount(filters);
  const profileWidth = Math.min(380, size.width - 32);
  const inset = focusId !== null ? profileWidth + 16 : 0;
  const rendererProps = drawn && {
    graph: drawn,
    layoutKey: fetchedKey,
    width: size.width,
    height: size.height,
    highlight,
    focusId,
    insetRight: inset,
    reducedMotion,
    onNodeClick: openViewNode,
    onNodeHover: (node: ViewNode | null) => setHover(node ? { node, ...pointer.current } : null),
    onBackgroundClick: () => undefined,
    onBackgroundDoubleClick: () => {
      if (path.length > 1) goBack();
    },
    onZoom,
  };

  return (
    <div
      ref={boxRef}
      className={`galaxy-view is-${effectiveMode}`}
      data-mode={effectiveMode}
      data-level={current.level}
      data-nodes={drawn && !stale ? drawn.nodes.length : undefined}
      data-quotes={drawn && !stale ? drawn.nodes.filter((n) => n.kind === 'quote').length : undefined}
      aria-label={t('brain.galaxy.label')}
      onPointerMove={(e) => {
        const r = e.currentTarget.getBoundingClientRect();
        pointer.current = { x: e.clientX - r.left, y: e.clientY - r.top };
      }}
    >
      {rendererProps && size.width > 0 && (
        <div className="galaxy-canvas">
          {effectiveMode === '3d' ? (
            <Boundary3D onFail={() => setFailed3d(true)}>
              <GalaxyRenderer3D ref={camera} {...rendererProps} />
            </Boundary3D>
          ) : (
            <GraphMap2D ref={camera} {...rendererProps} />
          )}
        </div>
      )}
      {!fetched && !loadError && <Skeleton className="galaxy-skeleton" />}
      {loadError && <p className="galaxy-center brain-error">{t('brain.load_failed')}</p>}
      {drawn && drawn.nodes.length === 0 && !loadError && (
        <div className="galaxy-center galaxy-empty">
          <Icon name="orbit" size={28} />
          <h3>{t('brain.galaxy.empty_title')}</h3>
          <p>{t('brain.galaxy.empty_body')}</p>
        </div>
      )}
      <div className="galaxy-top">
        <nav className="galaxy-crumbs" aria-label={t('brain.galaxy.crumbs')}>
          {path.map((step, i) => (
            <span key={i}>
              {i > 0 && <span className="galaxy-crumb-sep">›</span>}
              <button
                type="button"
                disabled={i === path.length - 1}
                aria-current={i === path.length - 1 ? 'page' : undefined}
                onClick={() => {
                  navigated();
                  levels.jump(i);
                }}
              >
                {step.label}
              </button>
            </span>
          ))}
        </nav>
        <KnowledgeSearchBox
          onAnswer={setSearch}
          onPreview={(node) => {
            if (drawn?.nodes.some((n) => n.id === node.id)) camera.current?.flyTo(node.id);
            else if (node.cluster !== null) camera.current?.flyTo(`cluster:${node.cluster}`);
          }}
          onOpenNode={(node) => {
            navigated();
            levels.openNode(node.id, node.label, node.cluster, clusters);
          }}
          onOpenHit={(hit) =>
            hit.sourceKind === 'document' ? onOpenDocument(hit.sourceId, hit.heading) : onOpenEntry(hit.sourceId, hit.start)
          }
        />
        {!panelShown && (
          <button type="button" className="galaxy-filter-button" onClick={() => setPanelChoice(true)}>
            <Icon name="filter" size={14} /> {t('brain.filter.title')}
            {active > 0 && <span className="galaxy-badge">{formatNumber(active)}</span>}
          </button>
        )}
      </div>
      {path.length > 1 && focusId === null && <p className="galaxy-back-hint">{t('brain.galaxy.back_hint')}</p>}
      {panelShown && <GraphFilterPanel filters={filters} org={org} onChange={setFilters} onClose={() => setPanelChoice(false)} />}
      {status.pending > 0 && (
        <span className={`galaxy-learning${panelShown ? ' beside-panel' : ''}`}>
          {t('brain.galaxy.learning', { count: status.pending })}
        </span>
      )}
      {hover && <GalaxyTooltip hover={hover} width={size.width} />}
      <ZoomDock
        mode={effectiveMode}
        canUse3d={!failed3d}
        shifted={focusId !== null ? inset : 0}
        onZoom={(f) => camera.current?.zoomBy(f, true)}
        onFit={() => camera.current?.fit()}
        onAlign={() => camera.current?.align()}
        onMode={chooseMode}
      />
      {webgl && failed3d && <p className="galaxy-webgl-hint">{t('brain.galaxy.webgl_failed')}</p>}
      {focusId !== null && (
        <div className="galaxy-profile" style={{ width: profileWidth }}>
          <EntityProfilePanel
            nodeId={focusId}
            onClose={goBack}
            onSelect={(id) => {
              const n = drawn?.nodes.find((x) => x.id === id);
              navigated();
              levels.openNode(id, n?.label ?? '', n?.cluster ?? null, clusters);
            }}
            onOpenEntry={onOpenEntry}
            onOpenDocument={onOpenDocument}
            onChanged={() => setReload((n) => n + 1)}
          />
        </div>
      )}
    </div>
  );
}

function GalaxyTooltip({ hover, width }: { hover: { node: ViewNode; x: number; y: number }; width: number }) {
  const { node } = hover;
  return (
    <div className="galaxy-tooltip" style={{ left: Math.min(hover.x + 14, width - 290), top: hover.y + 14 }}>
      <Icon name={VIEW_ICON[node.kind] ?? 'hash'} size={14} />
      <span className="galaxy-tooltip-label">{node.label}</span>
      <span className="brain-muted">
        {node.kind === 'cluster' ? t('brain.galaxy.cluster_size', { count: node.weight }) : t(`brain.kind.${node.kind}`)}
      </span>
    </div>
  );
}

function ZoomDock(props: {
  mode: '3d' | '2d';
  canUse3d: boolean;
  shifted: number;
  onZoom: (factor: number) => void;
  onFit: () => void;
  onAlign: () => void;
  onMode: (mode: '3d' | '2d') => void;
}) {
  const mod = keyLabel(isMacPlatform() ? 'Cmd' : 'Ctrl');
  return (
    <div className="galaxy-dock" role="toolbar" aria-label={t('brain.zoom.dock')} data-zoom-ignore="" style={{ right: 16 + props.shifted }}>
      <button type="button" title={`${t('brain.zoom.in')} (${mod} +)`} aria-label={t('brain.zoom.in')} onClick={() => props.onZoom(KEY_ZOOM)}>
        <Icon name="plus" size={16} />
      </button>
      <button type="button" title={`${t('brain.zoom.out')} (${mod} −)`} aria-label={t('brain.zoom.out')} onClick={() => props.onZoom(1 / KEY_ZOOM)}>
        <Icon name="minus" size={16} />
      </button>
      <button type="button" title={`${t('brain.zoom.fit')} (${mod} 0)`} aria-label={t('brain.zoom.fit')} onClick={props.onFit}>
        <Icon name="fit" size={16} />
      </button>
      <button type="button" title={t('brain.zoom.align')} aria-label={t('brain.zoom.align')} onClick={props.onAlign}>
        <Icon name="compass" size={16} />
      </button>
      <span className="galaxy-dock-sep" />
      <span role="radiogroup" aria-label={t('brain.zoom.mode')}>
        {(
          [
            ['3d', 'orbit', 'brain.zoom.galaxy'],
            ['2d', 'map', 'brain.zoom.map'],
          ] as const
        ).map(([value, icon, label]) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={props.mode === value}
            aria-label={t(label)}
            title={t(label)}
            data-mode={value}
            disabled={value === '3d' && !props.canUse3d}
            onClick={() => props.onMode(value)}
          >
            <Icon name={icon} size={16} />
          </button>
        ))}
      </span>
    </div>
  );
}

function GraphFilterPanel({
  filters,
  org,
  onChange,
  onClose,
}: {
  filters: GalaxyFilters;
  org: Org;
  onChange: (f: GalaxyFilters) => void;
  onClose: () => void;
}) {
  const rangeIndex = RANGES.indexOf(filters.range);
  const folders = folderTreeOrder(org.folders).filter((r) => !r.folder.sealed);
  return (
    <aside className="galaxy-filters" data-zoom-ignore="" aria-label={t('brain.filter.title')}>
      <header>
        <h3>{t('brain.filter.title')}</h3>
        <button type="button" className="brain-close" aria-label={t('common.close')} onClick={onClose}>
          <Icon name="x" size={14} />
        </button>
      </header>
      <fieldset>
        <legend>{t('brain.filter.kinds')}</legend>
        {FILTER_KINDS.map((k) => (
          <label key={k} className="galaxy-kind">
            <input type="checkbox" checked={filters.kinds.includes(k)} onChange={() => onChange({ ...filters, kinds: toggleKind(filters.kinds, k) })} />
            <span className="galaxy-dot" style={{ background: KIND_COLOURS[k].space }} />
            {t(`brain.kind.${k}`)}
          </label>
        ))}
      </fieldset>
      <label className="galaxy-field">
        <span>{t('brain.filter.time')}</span>
        <input
          type="range"
          min={0}
          max={RANGES.length - 1}
          step={1}
          value={rangeIndex}
          aria-valuetext={t(`brain.filter.time_${filters.range}`)}
          onChange={(e) => onChange({ ...filters, range: RANGES[Number(e.target.value)] ?? 'all' })}
        />
        <span className="brain-muted">{t(`brain.filter.time_${filters.range}`)}</span>
      </label>
      <label className="galaxy-field">
        <span>{t('brain.filter.folder')}</span>
        <select value={filters.folderId ?? ''} onChange={(e) => onChange({ ...filters, folderId: e.target.value || null })}>
          <option value="">{t('brain.filter.folder_all')}</option>
          {folders.map((r) => (
            <option key={r.folder.id} value={r.folder.id}>
              {`${'\u00a0\u00a0'.repeat(r.depth)}${r.folder.name}`}
            </option>
          ))}
        </select>
      </label>
      <label className="galaxy-field">
        <span>{t('brain.filter.label')}</span>
        <select value={filters.labelId ?? ''} onChange={(e) => onChange({ ...filters, labelId: e.target.value || null })}>
          <option value="">{t('brain.filter.label_all')}</option>
          {org.labels.map((l) => (
            <option key={l.id} value={l.id}>
              {l.name}
            </option>
          ))}
        </select>
      </label>
      <label className="galaxy-field">
        <span>{t('brain.filter.category')}</span>
        <select
          value={filters.category ?? ''}
          onChange={(e) => onChange({ ...filters, category: (CATEGORIES as readonly string[]).includes(e.target.value) ? (e.target.value as GalaxyFilters['category']) : null })}
        >
          <option value="">{t('brain.filter.category_all')}</option>
          {CATEGORIES.map((c) => (
            <option key={c} value={c}>
              {t(`category.${c}`)}
            </option>
          ))}
        </select>
      </label>
      {activeFilterCount(filters) > 0 && (
        <button type="button" className="brain-link" onClick={() => onChange(INITIAL_FILTERS)}>
          {t('brain.filter.reset')}
        </button>
      )}
    </aside>
  );
}

type SearchItem = { type: 'node'; node: GraphAnswerNode } | { type: 'hit'; hit: SearchHit };

function KnowledgeSearchBox({
  onAnswer,
  onPreview,
  onOpenNode,
  onOpenHit,
}: {
  onAnswer: (a: SearchAnswer | null) => void;
  onPreview: (node: GraphAnswerNode) => void;
  onOpenNode: (node: GraphAnswerNode) => void;
  onOpenHit: (hit: SearchHit) => void;
}) {
  const [text, setText] = useState('');
  const [items, setItems] = useState<SearchItem[] | null>(null);
  const [open, setOpen] = useState(false);
  const [selected, setSelected] = useState<number | null>(null);
  const request = useRef(0);
  const focused = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const change = (value: string) => {
    setText(value);
    const n = ++request.current;
    if (timer.current !== null) clearTimeout(timer.current);
    if (value.trim() === '') {
      setItems(null);
      setOpen(false);
      setSelected(null);
      onAnswer(null);
      return;
    }
    timer.current = setTimeout(() => {
      appCommands.knowledge_search(value.trim()).then(
        (answer) => {
          if (n !== request.current) return;
          const a = readSearchAnswer(answer);
          setItems([...a.nodes.slice(0, 7).map((node) => ({ type: 'node' as const, node })), ...a.hits.slice(0, 5).map((hit) => ({ type: 'hit' as const, hit }))]);
          setSelected(null);
          setOpen(focused.current);
          onAnswer(a);
        },
        () => {
          if (n !== request.current) return;
          setItems([]);
          setOpen(focused.current);
        },
      );
    }, SEARCH_DELAY_MS);
  };
  useEffect(() => () => void (timer.current !== null && clearTimeout(timer.current)), []);

  const openItem = (item: SearchItem) => {
    void appCommands.log_ui('brain.search');
    setOpen(false);
    if (item.type === 'node') onOpenNode(item.node);
    else onOpenHit(item.hit);
  };

  const list = items ?? [];
  const firstHit = list.findIndex((i) => i.type === 'hit');
  return (
    <div className="galaxy-search" data-zoom-ignore="">
      <Icon name="search" size={14} />
      <input
        role="combobox"
        aria-expanded={open}
        aria-controls="brain-search-list"
        aria-label={t('brain.search.placeholder')}
        placeholder={t('brain.search.placeholder')}
        value={text}
        onChange={(e) => change(e.target.value)}
        onFocus={() => {
          focused.current = true;
          if (items !== null) setOpen(true);
        }}
        onBlur={() => {
          focused.current = false;
          setTimeout(() => setOpen(false), 160);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            const next = moveSelection(selected, e.key === 'ArrowDown' ? 1 : -1, list.length);
            setSelected(next);
            setOpen(true);
            const item = next === null ? undefined : list[next];
            if (item?.type === 'node') onPreview(item.node);
          } else if (e.key === 'Enter') {
            const item = list[selected ?? 0];
            if (item) openItem(item);
          } else if (e.key === 'Escape' && text !== '') {
            e.preventDefault();
            e.stopPropagation();
            change('');
          }
        }}
      />
      {text !== '' && (
        <button type="button" className="galaxy-search-clear" aria-label={t('brain.search.clear')} onClick={() => change('')}>
          <Icon name="x" size={12} />
        </button>
      )}
      {open && (
        <div id="brain-search-list" className="brain-search-list" role="listbox">
          {list.length === 0 && <p className="brain-muted">{t('brain.search.none')}</p>}
          {list.map((item, i) => (
            <div key={i}>
              {i === 0 && item.type === 'node' && <h4>{t('brain.search.nodes')}</h4>}
              {i === firstHit && <h4>{t('brain.search.hits')}</h4>}
              <div
                role="option"
                aria-selected={i === selected}
                className="brain-search-item"
                onMouseEnter={() => setSelected(i)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => openItem(item)}
              >
                {item.type === 'node' ? (
                  <>
                    <Icon name={VIEW_ICON[item.node.kind as ViewKind] ?? 'hash'} size={14} />
                    <span className="brain-search-label">{item.node.label}</span>
                    <span className="brain-muted">{t(`brain.kind.${item.node.kind}`)}</span>
                  </>
                ) : (
                  <>
                    <Icon name={item.hit.sourceKind === 'document' ? 'doc' : 'quote'} size={14} />
                    <span className="brain-search-snippet" title={item.hit.snippet}>
                      {item.hit.snippet}
                    </span>
                    <span className="brain-muted">
                      {item.hit.title} · {formatWhen(item.hit.recordedMs, { time: false })}
                      {item.hit.start !== null ? ` · ${formatDuration(item.hit.start)}` : item.hit.heading ? ` · ${item.hit.heading}` : ''}
                    </span>
                  </>
                )}
              </div>
            </div>
          ))}
          {list.length > 0 && <p className="brain-muted galaxy-search-hint">{t('brain.search.hint')}</p>}
        </div>
      )}
    </div>
  );
}
