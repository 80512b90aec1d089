// The knowledge view's frame: introduction, first learning pass, tour, tabs,
// entity lists and the entity profile.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { appCommands, listenEvent } from '../bridge';
import { formatByteSize, formatDuration, formatNumber, formatWhen } from '../i18n/format';
import { askName, confirmAction } from '../kit/dialogs';
import { Icon, type IconName } from '../kit/icons';
import { Button, TabBar } from '../kit/controls';
import { Badge, ProgressBar, Skeleton } from '../kit/status';
import { t } from '../texts';
import { AskPanel } from '../ask/AskPanel';
import { DocumentPreviewDialog, DocumentsTab, DuplicatesTab } from './DocumentsTabs';
import { GalaxyView } from './GalaxyView';
import { VirtualRows } from './VirtualRows';
import { SpiralGalaxyCanvas } from './SpiralGalaxyCanvas';
import { KnowledgeExportDialog, KnowledgeQuestionsDialog } from './KnowledgeDialogs';
import { MarkupText } from '../recording/MarkupText';
import type { Org } from '../library/folderTree';
import {
  TOUR_DONE_KEY,
  clearEntityProfiles,
  loadEntityProfile,
  readLocalFlag,
  refreshBrainStatus,
  runReportedOk,
  useBrainProgress,
  useBrainStatus,
  writeLocalFlag,
  type BrainProgress,
  type BrainStatus,
} from './store';
import './brain.css';

export type NodeKind = 'topic' | 'person' | 'organization' | 'decision' | 'task' | 'recording' | 'document';

export interface GraphNode {
  id: string;
  kind: NodeKind;
  label: string;
  weight: number;
  cluster: number | null;
  sourceIds: string[];
  updatedMs: number;
}

export const KIND_ICON: Record<NodeKind, IconName> = {
  topic: 'hash',
  person: 'user',
  organization: 'building',
  decision: 'flag',
  task: 'check',
  recording: 'mic',
  document: 'doc',
};

export const KIND_MAP_COLOUR: Record<NodeKind, string> = {
  topic: '#2f8f89',
  person: '#7c5cd6',
  organization: '#3f6fd1',
  decision: '#c98a16',
  task: '#1f9d6b',
  recording: '#5b6b7f',
  document: '#8a6d3b',
};

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});
const kinds: readonly string[] = Object.keys(KIND_ICON);

export function readNode(v: unknown): GraphNode {
  const n = obj(v);
  return {
    id: String(n.id ?? ''),
    kind: (kinds.includes(String(n.kind)) ? n.kind : 'topic') as NodeKind,
    label: String(n.label ?? ''),
    weight: typeof n.weight === 'number' && Number.isFinite(n.weight) ? n.weight : 0,
    cluster: typeof n.cluster === 'number' ? n.cluster : null,
    sourceIds: Array.isArray(n.sourceIds) ? n.sourceIds.map(String) : [],
    updatedMs: typeof n.updatedMs === 'number' ? n.updatedMs : 0,
  };
}

function readNodes(answer: unknown): GraphNode[] {
  const list = Array.isArray(answer) ? answer : obj(answer).nodes;
  return (Array.isArray(list) ? list : []).map(readNode);
}

/** The share, the numbers and the phase key of the first learning pass. */
export function learningShare(status: BrainStatus, progress: BrainProgress | null) {
  const fromEvent = progress !== null && Number(progress.total) > 0;
  const done = fromEvent ? Number(progress.done) : status.sources;
  const total = fromEvent ? Number(progress.total) : status.sources + status.pending;
  const share = total > 0 ? Math.min(1, Math.max(0, done / total)) : 0;
  const phase = progress?.phase && ['models', 'reading', 'learning', 'done'].includes(progress.phase) ? progress.phase : 'reading';
  return { share, done, total, phaseKey: `brain.progress.phase.${phase}` };
}

/** Nodes of the kinds, heaviest first, ties by label. */
export function sortEntities(nodes: readonly GraphNode[], wanted: readonly NodeKind[]): GraphNode[] {
  return nodes
    .filter((n) => wanted.includes(n.kind))
    .sort((a, b) => b.weight - a.weight || a.label.localeCompare(b.label));
}

export type BrainTab = 'galaxy' | 'chat' | 'people' | 'topics' | 'decisions' | 'tasks' | 'documents' | 'duplicates';

const TABS: { value: BrainTab; icon: IconName }[] = [
  { value: 'galaxy', icon: 'orbit' },
  { value: 'chat', icon: 'chat' },
  { value: 'people', icon: 'users' },
  { value: 'topics', icon: 'hash' },
  { value: 'decisions', icon: 'flag' },
  { value: 'tasks', icon: 'check' },
  { value: 'documents', icon: 'doc' },
  { value: 'duplicates', icon: 'copy' },
];

const LIST_KINDS: Partial<Record<BrainTab, NodeKind[]>> = {
  people: ['person', 'organization'],
  topics: ['topic'],
  decisions: ['decision'],
  tasks: ['task'],
};

export interface KnowledgeViewProps {
  initialFocus: string | null;
  onOpenEntry: (id: string, seek?: number | null) => void;
}

function readOrg(answer: unknown): Org {
  const a = obj(answer);
  const list = (v: unknown) => (Array.isArray(v) ? v.map(obj) : []);
  return {
    folders: list(a.folders).map((f) => ({
      id: String(f.id ?? ''),
      name: String(f.name ?? ''),
      parentId: typeof f.parentId === 'string' ? f.parentId : null,
      sealed: f.sealed === true,
    })),
    labels: list(a.labels).map((l) => ({ id: String(l.id ?? ''), name: String(l.name ?? '') })),
  };
}

/** Folders, labels and index rows for the galaxy's filters; kept fresh by their events. */
function useGalaxyContext() {
  const [org, setOrg] = useState<Org>({ folders: [], labels: [] });
  const [entries, setEntries] = useState<Map<string, { labels?: string[]; category?: string | null }>>(new Map());
  const [generation, setGeneration] = useState(0);
  useEffect(() => {
    let live = true;
    appCommands.folders_list().then((a) => live && setOrg(readOrg(a)), () => undefined);
    appCommands.vorgaenge_list().then(
      (a) => {
        if (!live || !Array.isArray(a)) return;
        const map = new Map<string, { labels?: string[]; category?: string | null }>();
        for (const e of a.map(obj)) {
          map.set(String(e.id ?? ''), {
            labels: Array.isArray(e.labels) ? e.labels.map(String) : [],
            category: typeof e.category === 'string' ? e.category : null,
          });
        }
        setEntries(map);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [generation]);
  useEffect(() => {
    const bump = () => setGeneration((g) => g + 1);
    const ends = [listenEvent('folders-changed', bump), listenEvent('vorgang-updated', bump)];
    return () => ends.forEach((end) => void end.then((f) => f(), () => undefined));
  }, []);
  return { org, entries };
}

export function KnowledgeView({ initialFocus, onOpenEntry }: KnowledgeViewProps) {
  const status = useBrainStatus();
  const context = useGalaxyContext();
  const [tab, setTab] = useState<BrainTab>('galaxy');
  const [tourDone, setTourDone] = useState(() => readLocalFlag(TOUR_DONE_KEY) === '1');
  const [preview, setPreview] = useState<{ id: string; heading: string | null } | null>(null);
  const [exporting, setExporting] = useState(false);
  const openDocument = useCallback((id: string, heading: string | null) => setPreview({ id, heading }), []);

  if (!status) {
    return (
      <div className="brain-loading" data-view="brain" aria-label={t('brain.loading')}>
        <Skeleton className="brain-skeleton-block" />
        <Skeleton className="brain-skeleton-block" />
      </div>
    );
  }
  if (!status.enabled) return <KnowledgeIntro status={status} />;
  if (!status.ready) return <LearningProgress status={status} />;

  const listKinds = LIST_KINDS[tab];
  const finishTour = () => {
    void appCommands.log_ui('brain.tour');
    writeLocalFlag(TOUR_DONE_KEY, '1');
    setTourDone(true);
  };
  return (
    <div className="brain-view" data-view="brain">
      <header className="brain-header">
        <span className="brain-tile">
          <Icon name="brain" size={20} />
        </span>
        <div>
          <h1>{t('brainBrand.name')}</h1>
          <p className="brain-muted">{t('brainBrand.subtitle')}</p>
        </div>
        <Button variant="ghost" icon="book" className="brain-export-button" onClick={() => setExporting(true)}>
          {t('brain.export.action')}
        </Button>
      </header>
      <TabBar
        label={t('brain.tabs.label')}
        value={tab}
        onChange={setTab}
        tabs={TABS.map((x) => ({
          value: x.value,
          icon: x.icon,
          label: t(`brain.tabs.${x.value}`),
          count: x.value === 'galaxy' && status.nodes > 0 ? status.nodes : undefined,
        }))}
      />
      <div className="brain-tab">
        {tab === 'chat' && <AskPanel onOpen={(id, seek) => onOpenEntry(id, seek)} />}
        {listKinds && <EntityList key={tab} kinds={listKinds} onOpenEntry={onOpenEntry} onOpenDocument={openDocument} />}
        {tab === 'documents' && <DocumentsTab onOpenDocument={openDocument} />}
        {tab === 'duplicates' && <DuplicatesTab onOpenEntry={(id, seek) => onOpenEntry(id, seek)} onOpenDocument={openDocument} />}
        {tab === 'galaxy' && (
          <GalaxyView
            status={status}
            org={context.org}
            entries={context.entries}
            initialFocus={initialFocus}
            onOpenEntry={onOpenEntry}
            onOpenDocument={openDocument}
          />
        )}
        {tab === 'galaxy' && !tourDone && <KnowledgeTour onDone={finishTour} />}
      </div>
      <DocumentPreviewDialog target={preview} onClose={() => setPreview(null)} />
      <KnowledgeExportDialog key={String(exporting)} open={exporting} onClose={() => setExporting(false)} />
    </div>
  );
}

function KnowledgeIntro({ status }: { status: BrainStatus }) {
  const [questions, setQuestions] = useState(false);
  const activate = async () => {
    void appCommands.log_ui('brain.enable');
    if (await runReportedOk(() => appCommands.brain_enable())) await refreshBrainStatus();
  };
  const missing = status.missingModels;
  const size = missing.reduce((sum, m) => sum + m.sizeBytes, 0);
  return (
    <div className="brain-intro" data-view="brain">
      <section className="brain-hero">
        <span className="brain-tile">
          <Icon name="brain" size={24} />
        </span>
        <h1>
          {t('brainBrand.name')} – {t('brainBrand.subtitle')}
        </h1>
        <p>{t('brainBrand.claim')}</p>
        <Badge tone="ok" icon="device">
          {t('brain.intro.on_device')}
        </Badge>
        <Button variant="primary" onClick={activate}>
          {t('brain.intro.activate')}
        </Button>
        <button type="button" className="brain-link" onClick={() => setQuestions(true)}>
          {`${t('brain.intro.more')} ›`}
        </button>
        <div className="brain-columns">
          <div>
            <h3>{t('brain.intro.what_title')}</h3>
            <p>{t('brain.intro.what_body')}</p>
          </div>
          <div>
            <h3>{t('brain.intro.why_title')}</h3>
            <p>{t('brain.intro.why_body')}</p>
          </div>
        </div>
      </section>
      <section>
        <h2>{t('brain.intro.benefits_title')}</h2>
        <div className="brain-columns">
          {(
            [
              ['search', 'find'],
              ['orbit', 'links'],
              ['book', 'keep'],
            ] as const
          ).map(([icon, key]) => (
            <div key={key} className="brain-card">
              <Icon name={icon} size={18} />
              <h3>{t(`brain.intro.benefit_${key}_title`)}</h3>
              <p>{t(`brain.intro.benefit_${key}_body`)}</p>
            </div>
          ))}
        </div>
      </section>
      <section className="brain-card">
        <h3>{t('brain.intro.steps_title')}</h3>
        <ol>
          <li>{t('brain.intro.step_1')}</li>
          <li>{t('brain.intro.step_2')}</li>
          <li>{t('brain.intro.step_3')}</li>
        </ol>
      </section>
      <section className="brain-card">
        <Icon name="shield" size={18} />
        <h3>{t('brain.intro.safe_title')}</h3>
        <p>{t('brain.intro.safe_body')}</p>
      </section>
      <section className="brain-card">
        <Icon name="download" size={18} />
        <h3>{t('brain.intro.needs_title')}</h3>
        <p>
          {missing.length === 0
            ? t('brain.intro.needs_ready')
            : t('brain.intro.needs_body', { count: missing.length, size: formatByteSize(size) })}
        </p>
      </section>
      <KnowledgeQuestionsDialog open={questions} onClose={() => setQuestions(false)} status={status} />
    </div>
  );
}

function LearningProgress({ status }: { status: BrainStatus }) {
  const progress = useBrainProgress();
  const { share, done, total, phaseKey } = learningShare(status, progress);
  return (
    <div className="brain-progress" data-view="brain">
      <div className="brain-card">
        <div className="brain-progress-sky">
          <SpiralGalaxyCanvas share={share} />
        </div>
        <div aria-live="polite">
          <h2>{t('brain.progress.title')}</h2>
          <p>{t(phaseKey)}</p>
          {total > 0 && <p className="brain-muted">{t('brain.progress.count', { done: formatNumber(done), total: formatNumber(total) })}</p>}
          <ProgressBar value={share} tone="mint" />
          <p className="brain-muted">{t('brain.progress.keep_working')}</p>
        </div>
      </div>
    </div>
  );
}

const TOUR: { key: 'search' | 'galaxy' | 'ask'; icon: IconName }[] = [
  { key: 'search', icon: 'search' },
  { key: 'galaxy', icon: 'orbit' },
  { key: 'ask', icon: 'sparkle' },
];

function KnowledgeTour({ onDone }: { onDone: () => void }) {
  const [step, setStep] = useState(0);
  const current = TOUR[step];
  const last = step === TOUR.length - 1;
  return (
    <div className="brain-tour-scrim">
      <div className={`brain-tour-card at-${current.key}`} role="dialog" aria-modal="true" aria-label={t(`brain.tour.${current.key}_title`)}>
        <Icon name={current.icon} size={18} />
        <p className="brain-muted">{t('brain.tour.step', { step: step + 1, total: TOUR.length })}</p>
        <h3>{t(`brain.tour.${current.key}_title`)}</h3>
        <p>{t(`brain.tour.${current.key}_body`)}</p>
        <div className="brain-tour-bars">
          {TOUR.map((s, i) => (
            <span key={s.key} className={i <= step ? 'is-on' : undefined} />
          ))}
        </div>
        <div className="brain-tour-actions">
          {!last && (
            <Button variant="ghost" onClick={onDone}>
              {t('brain.tour.skip')}
            </Button>
          )}
          <Button variant="primary" onClick={() => (last ? onDone() : setStep(step + 1))}>
            {last ? t('brain.tour.done') : t('brain.tour.next')}
          </Button>
        </div>
      </div>
    </div>
  );
}

function EntityList({
  kinds: wanted,
  onOpenEntry,
  onOpenDocument,
}: {
  kinds: NodeKind[];
  onOpenEntry: KnowledgeViewProps['onOpenEntry'];
  onOpenDocument: (id: string, heading: string | null) => void;
}) {
  const [nodes, setNodes] = useState<GraphNode[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const joined = wanted.join(',');

  const load = useCallback(() => {
    appCommands.knowledge_graph({ kinds: joined.split(',') }).then(
      (answer) => {
        setError(null);
        setNodes(sortEntities(readNodes(answer), joined.split(',') as NodeKind[]));
      },
      (e) => setError(String(obj(e).message ?? e)),
    );
  }, [joined]);

  useEffect(() => {
    load();
    const end = listenEvent('knowledge-changed', load);
    return () => void end.then((f) => f(), () => undefined);
  }, [load]);

  const needle = filter.toLocaleLowerCase();
  const shown = (nodes ?? []).filter((n) => n.label.toLocaleLowerCase().includes(needle));
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    if (shown.length === 0) return;
    const at = shown.findIndex((n) => n.id === selected);
    const next = at < 0 ? 0 : Math.min(shown.length - 1, Math.max(0, at + (e.key === 'ArrowDown' ? 1 : -1)));
    setSelected(shown[next].id);
  };

  return (
    <div className={`brain-list${selected ? ' has-profile' : ''}`}>
      <div className="brain-list-head">
        <input
          type="search"
          value={filter}
          placeholder={t('brain.lists.filter')}
          aria-label={t('brain.lists.filter')}
          onChange={(e) => setFilter(e.target.value)}
        />
        <span className="brain-muted">{t('brain.lists.count', { count: shown.length })}</span>
      </div>
      {error !== null ? (
        <p className="brain-error">{error}</p>
      ) : nodes === null ? (
        <div>
          <Skeleton />
          <Skeleton />
          <Skeleton />
        </div>
      ) : shown.length === 0 ? (
        <div className="brain-empty">
          <Icon name={KIND_ICON[wanted[0]]} size={24} />
          <p>{t('brain.lists.empty')}</p>
        </div>
      ) : (
        <VirtualRows
          className="brain-rows"
          role="listbox"
          tabIndex={0}
          onKeyDown={onKeyDown}
          aria-label={t('brain.lists.filter')}
          items={shown}
          rowKey={(n) => n.id}
          activeIndex={shown.findIndex((n) => n.id === selected)}
          renderRow={(n) => (
            <div
              id={`brain-row-${n.id}`}
              role="option"
              aria-selected={n.id === selected}
              className="brain-row"
              onClick={() => setSelected(n.id === selected ? null : n.id)}
            >
              <span className="brain-kind-tile" style={{ background: `${KIND_MAP_COLOUR[n.kind]}1a`, color: KIND_MAP_COLOUR[n.kind] }}>
                <Icon name={KIND_ICON[n.kind]} size={16} />
              </span>
              <span className="brain-row-text">
                <span className="brain-row-label">{n.label}</span>
                <span className="brain-muted">
                  {t('brain.profile.sources', { count: n.sourceIds.length })}
                  {n.updatedMs > 0 ? ` · ${formatWhen(n.updatedMs, { time: false })}` : ''}
                </span>
              </span>
            </div>
          )}
        />
      )}
      {selected && (
        <EntityProfilePanel
          nodeId={selected}
          onClose={() => setSelected(null)}
          onSelect={setSelected}
          onOpenEntry={onOpenEntry}
          onOpenDocument={onOpenDocument}
          onChanged={load}
        />
      )}
    </div>
  );
}

interface Quote {
  text: string;
  sourceId: string;
  sourceKind: 'recording' | 'document';
  title: string;
  start: number | null;
  heading: string | null;
}

interface Profile {
  node: GraphNode;
  dossier: string | null;
  notes: string;
  related: GraphNode[];
  quotes: Quote[];
  timeline: { sourceId: string; title: string; recordedMs: number }[];
}

function readProfile(answer: unknown): Profile {
  const a = obj(answer);
  return {
    node: readNode(a.node),
    dossier: typeof a.dossier === 'string' ? a.dossier : null,
    notes: typeof a.notes === 'string' ? a.notes : '',
    related: (Array.isArray(a.related) ? a.related : []).map(readNode),
    quotes: (Array.isArray(a.quotes) ? a.quotes : []).map((q) => {
      const x = obj(q);
      return {
        text: String(x.text ?? ''),
        sourceId: String(x.sourceId ?? ''),
        sourceKind: x.sourceKind === 'document' ? 'document' : 'recording',
        title: String(x.title ?? ''),
        start: typeof x.start === 'number' ? x.start : null,
        heading: typeof x.heading === 'string' ? x.heading : null,
      };
    }),
    timeline: (Array.isArray(a.timeline) ? a.timeline : [])
      .map((e) => {
        const x = obj(e);
        return { sourceId: String(x.sourceId ?? ''), title: String(x.title ?? ''), recordedMs: Number(x.recordedMs) || 0 };
      })
      .sort((p, q) => q.recordedMs - p.recordedMs),
  };
}

interface ProfilePanelProps {
  nodeId: string;
  onClose: () => void;
  onSelect: (id: string) => void;
  onOpenEntry: KnowledgeViewProps['onOpenEntry'];
  onOpenDocument: (id: string, heading: string | null) => void;
  onChanged: () => void;
}

export function EntityProfilePanel({ nodeId, onClose, onSelect, onOpenEntry, onOpenDocument, onChanged }: ProfilePanelProps) {
  const [profile, setProfile] = useState<Profile | null>(null);
  const [failed, setFailed] = useState(false);
  const [generation, setGeneration] = useState(0);

  useEffect(() => {
    let live = true;
    setFailed(false);
    loadEntityProfile(nodeId).then(
      (answer) => live && setProfile(readProfile(answer)),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [nodeId, generation]);

  const changed = () => {
    clearEntityProfiles();
    setGeneration((g) => g + 1);
    onChanged();
  };

  const node = profile?.node;
  return (
    <aside className="brain-profile" data-zoom-ignore="" aria-label={t('brain.profile.label')}>
      <header className="brain-profile-head">
        {node && (
          <span className="brain-kind-tile" style={{ background: `${KIND_MAP_COLOUR[node.kind]}1a`, color: KIND_MAP_COLOUR[node.kind] }}>
            <Icon name={KIND_ICON[node.kind]} size={16} />
          </span>
        )}
        <div className="brain-profile-title">
          <h2>{node?.label ?? ''}</h2>
          {node && (
            <p className="brain-muted">
              {t(`brain.kind.${node.kind}`)} · {t('brain.profile.sources', { count: node.sourceIds.length })}
            </p>
          )}
        </div>
        <button type="button" className="brain-close" aria-label={t('brain.profile.close')} onClick={onClose}>
          <Icon name="x" size={16} />
        </button>
      </header>
      {failed ? (
        <p className="brain-error">{t('brain.profile.load_failed')}</p>
      ) : !profile || profile.node.id !== nodeId ? (
        <div>
          <Skeleton />
          <Skeleton />
        </div>
      ) : (
        <div className="brain-profile-body">
          <EntityActions
            node={profile.node}
            onOpenEntry={onOpenEntry}
            onOpenDocument={onOpenDocument}
            onChanged={changed}
            onClose={onClose}
            onSelect={onSelect}
          />
          <section>
            <h3>{t('brain.profile.dossier')}</h3>
            {profile.dossier !== null && profile.dossier.trim() !== '' ? (
              <div className="brain-dossier">
                <MarkupText text={profile.dossier} />
              </div>
            ) : (
              <p className="brain-dossier">{t('brain.profile.dossier_none')}</p>
            )}
          </section>
          <EntityNotes key={nodeId} nodeId={nodeId} initial={profile.notes} />
          {profile.related.some((r) => r.kind === 'decision' || r.kind === 'task') && (
            <section>
              <h3>{t('brain.profile.work')}</h3>
              {profile.related
                .filter((r) => r.kind === 'decision' || r.kind === 'task')
                .map((r) => (
                  <button type="button" key={r.id} className="brain-link-row" onClick={() => onSelect(r.id)}>
                    <Icon name={KIND_ICON[r.kind]} size={12} /> {r.label}
                  </button>
                ))}
            </section>
          )}
          {profile.quotes.length > 0 && (
            <section>
              <h3>{t('brain.profile.quotes')}</h3>
              {profile.quotes.map((q, i) => (
                <button
                  type="button"
                  key={i}
                  className="brain-quote"
                  title={t(q.sourceKind === 'document' ? 'brain.profile.quote_document' : 'brain.profile.quote_open')}
                  onClick={() => (q.sourceKind === 'document' ? onOpenDocument(q.sourceId, q.heading) : onOpenEntry(q.sourceId, q.start))}
                >
                  <span>»{q.text}«</span>
                  <span className="brain-muted">
                    {q.title} {q.start !== null ? formatDuration(q.start) : (q.heading ?? '')}
                  </span>
                </button>
              ))}
            </section>
          )}
          {profile.timeline.length > 0 && (
            <section>
              <h3>{t('brain.profile.timeline')}</h3>
              {profile.timeline.map((e) => (
                <button type="button" key={e.sourceId} className="brain-link-row" onClick={() => onOpenEntry(e.sourceId, null)}>
                  {e.title} <span className="brain-muted">{formatWhen(e.recordedMs, { time: false })}</span>
                </button>
              ))}
            </section>
          )}
          {profile.related.some((r) => r.kind !== 'decision' && r.kind !== 'task') && (
            <section>
              <h3>{t('brain.profile.related')}</h3>
              {profile.related
                .filter((r) => r.kind !== 'decision' && r.kind !== 'task')
                .map((r) => (
                  <button type="button" key={r.id} className="brain-link-row" onClick={() => onSelect(r.id)}>
                    <Icon name={KIND_ICON[r.kind]} size={12} /> {r.label}
                  </button>
                ))}
            </section>
          )}
        </div>
      )}
    </aside>
  );
}

function EntityActions({
  node,
  onOpenEntry,
  onOpenDocument,
  onChanged,
  onClose,
  onSelect,
}: {
  node: GraphNode;
  onOpenEntry: KnowledgeViewProps['onOpenEntry'];
  onOpenDocument: (id: string, heading: string | null) => void;
  onChanged: () => void;
  onClose: () => void;
  onSelect: (id: string) => void;
}) {
  const [merging, setMerging] = useState(false);
  const rename = async () => {
    const name = await askName(t('brain.profile.rename'), t('brain.profile.rename_label'), t('common.save'), node.label);
    if (name === null || name === node.label) return;
    void appCommands.log_ui('brain.node_rename');
    if (await runReportedOk(() => appCommands.knowledge_rename(node.id, name), 'brain.profile.renamed')) onChanged();
  };
  const hide = async () => {
    const ok = await confirmAction({
      title: t('brain.profile.hide_title', { label: node.label }),
      body: t('brain.profile.hide_body'),
      confirmLabel: t('brain.profile.hide'),
    });
    if (!ok) return;
    void appCommands.log_ui('brain.node_hide');
    if (await runReportedOk(() => appCommands.knowledge_hide(node.id), 'brain.profile.hidden')) {
      onChanged();
      onClose();
    }
  };
  const source = node.kind === 'recording' || node.kind === 'document';
  return (
    <div className="brain-actions">
      {node.kind === 'recording' && (
        <Button variant="primary" icon="play" onClick={() => onOpenEntry(node.sourceIds[0] ?? node.id, null)}>
          {t('brain.profile.quote_open')}
        </Button>
      )}
      {node.kind === 'document' && (
        <Button variant="primary" icon="doc" onClick={() => onOpenDocument(node.sourceIds[0] ?? node.id, null)}>
          {t('brain.profile.quote_document')}
        </Button>
      )}
      <Button icon="pencil" onClick={rename}>
        {t('brain.profile.rename')}
      </Button>
      {!source && (
        <Button icon="merge" aria-pressed={merging} onClick={() => setMerging(!merging)}>
          {t('brain.profile.merge')}
        </Button>
      )}
      <Button icon="eyeOff" onClick={hide}>
        {t('brain.profile.hide')}
      </Button>
      {merging && (
        <MergePicker
          node={node}
          onMerged={(into) => {
            setMerging(false);
            onChanged();
            onSelect(into);
          }}
        />
      )}
    </div>
  );
}

export const MERGE_SEARCH_MS = 220;

function MergePicker({ node, onMerged }: { node: GraphNode; onMerged: (into: string) => void }) {
  const [text, setText] = useState('');
  const [results, setResults] = useState<GraphNode[] | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  useEffect(() => {
    const query = text.trim();
    if (query.length < 2) {
      setResults(null);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      appCommands.knowledge_search(query).then(
        (answer) =>
          live && setResults(readNodes(answer).filter((n) => n.kind === node.kind && n.id !== node.id).slice(0, 6)),
        () => live && setResults([]),
      );
    }, MERGE_SEARCH_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [text, node.id, node.kind]);
  const choose = async (into: GraphNode) => {
    const ok = await confirmAction({
      title: t('brain.profile.merge_confirm_title', { from: node.label, into: into.label }),
      body: t('brain.profile.merge_confirm_body', { into: into.label }),
      confirmLabel: t('brain.profile.merge'),
    });
    if (!ok) return;
    void appCommands.log_ui('brain.node_merge');
    if (await runReportedOk(() => appCommands.knowledge_merge(node.id, into.id), 'brain.profile.merged')) onMerged(into.id);
  };
  return (
    <div className="brain-merge">
      <input
        ref={field}
        type="search"
        value={text}
        placeholder={t('brain.profile.merge_search')}
        aria-label={t('brain.profile.merge_search')}
        onChange={(e) => setText(e.target.value)}
      />
      {results !== null &&
        (results.length === 0 ? (
          <p className="brain-muted">{t('brain.profile.merge_none')}</p>
        ) : (
          results.map((r) => (
            <button type="button" key={r.id} className="brain-link-row" onClick={() => void choose(r)}>
              {r.label} <Badge>{formatNumber(r.sourceIds.length)}</Badge>
            </button>
          ))
        ))}
    </div>
  );
}

export const NOTES_SAVE_MS = 800;

function EntityNotes({ nodeId, initial }: { nodeId: string; initial: string }) {
  const [text, setText] = useState(initial);
  const [saved, setSaved] = useState(false);
  const dirty = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef(initial);

  const save = useCallback(async () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    if (!dirty.current) return;
    dirty.current = false;
    void appCommands.log_ui('brain.notes');
    if (await runReportedOk(() => appCommands.knowledge_notes_save(nodeId, latest.current))) {
      clearEntityProfiles();
      setSaved(true);
      setTimeout(() => setSaved(false), 1600);
    }
  }, [nodeId]);

  // Closing or switching never loses typed notes: they go out at once, quietly.
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
      if (dirty.current) {
        dirty.current = false;
        appCommands.knowledge_notes_save(nodeId, latest.current).then(clearEntityProfiles, () => undefined);
      }
    },
    [nodeId],
  );

  return (
    <section>
      <h3>
        {t('brain.profile.notes')} {saved && <span className="brain-muted">{t('brain.profile.notes_saved')}</span>}
      </h3>
      <textarea
        rows={4}
        className="brain-notes"
        value={text}
        aria-label={t('brain.profile.notes')}
        placeholder={t('brain.profile.notes_placeholder')}
        onChange={(e) => {
          setText(e.target.value);
          latest.current = e.target.value;
          dirty.current = true;
          if (timer.current !== null) clearTimeout(timer.current);
          timer.current = setTimeout(() => void save(), NOTES_SAVE_MS);
        }}
        onBlur={() => void save()}
      />
    </section>
  );
}
