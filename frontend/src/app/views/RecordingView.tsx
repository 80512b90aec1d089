import { lazy, Suspense, useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { appCommands, endSubscriptions, errorCode, errorText, listenEvent, runWithToast, transcriptPlainText } from '../../bridge';
import { formatDuration, formatNumber, formatWhen } from '../../i18n';
import { Button, Card, confirmDelete, Disclosure, Icon, Notice, ProgressBar, Segmented, Skeleton, TabBar, type Tab } from '../../kit';
import { folderPath, type Org } from '../../library/folderTree';
import { organizeMenuItems } from '../../library/OrganizeMenu';
import { chipStyle } from '../../library/palette';
import '../../library/library.css';
import { saveRecordingAudio, showContextMenu } from '../../lock';
import { AnonymizationPanel } from '../../recording/AnonymizationPanel';
import { AudioPlayer, type SeekRequest } from '../../recording/AudioPlayer';
import { exportText, type TextFormat } from '../../recording/exportText';
import { RewritePanel } from '../../recording/RewritePanel';
import { SummaryPanel } from '../../recording/SummaryPanel';
import { TranscriptEditor } from '../../recording/TranscriptEditor';
import { TypePicker } from '../../recording/TypePicker';
import { summaryText, type Vorgang } from '../../recording/vorgang';
import { showLanguageModelError } from '../../models/missingModel';
import { WordDiff } from '../../recording/WordDiff';
import '../../recording/recording.css';
import { t } from '../../texts';
import { RecordingSourceChip } from '../../brain/SourceStateChip';
import { useBrainStatus } from '../../brain/store';

// The graph libraries come with it: loaded when the tab is first opened.
const ConnectionsTab = lazy(() => import('../../brain/ConnectionsTab'));

export interface RecordingViewProps {
  id: string;
  revision: number;
  seek: number | null;
  onBack: () => void;
  onDeleted: () => void;
  onOpenNode: (nodeId: string) => void;
}

export const TAB_ORDER = ['transcript', 'summary', 'refined', 'anonymized', 'connections'] as const;
export type RecordingTab = (typeof TAB_ORDER)[number];

interface Progress {
  id: string;
  phase: string;
  fraction: number;
}

const OWN_PHASES = ['asr', 'rules', 'polish', 'summary', 'speakers', 'done', 'error'];
const phaseName = (phase: string) => (OWN_PHASES.includes(phase) ? t(`phase.${phase}`) : t('speakers.phase'));

/** The origin line of the details. */
export function originText(v: Vorgang): string {
  const origin = v.origin ?? (v.kind === 'file' ? 'file' : 'hotkey');
  if (origin === 'file') return t('origin.file', { name: v.originalName || v.source || '' });
  if (origin === 'app') return t('origin.app');
  if (v.inserted && v.targetApp) return t('origin.hotkey_inserted_in', { app: v.targetApp });
  if (v.inserted) return t('origin.hotkey_inserted');
  if (v.notInserted) return t('origin.hotkey_not_inserted');
  return t('origin.hotkey');
}

/** The label and value lines of the details list. */
export function detailLines(v: Vorgang): [string, string][] {
  const ms = (n: number | null | undefined) => formatNumber(Number(n) || 0);
  return [
    [t('details.origin'), originText(v)],
    [t('details.recognition'), v.asrModel ? v.asrModel : '–'],
    [t('details.language_model'), v.llmModel ?? '–'],
    [t('details.instructions'), v.promptVersion ?? ''],
    [t('details.language'), (v.language ?? '').toUpperCase()],
    [t('details.times'), `${[v.timings?.asrMs, v.timings?.polishMs, v.timings?.summaryMs].map(ms).join(' / ')} ms`],
    [t('details.code'), v.errorCode ?? '–'],
    [t('details.id'), v.id],
  ];
}

/** The notices on what the kept audio lacks, in the order shown. */
export function audioNoticeTexts(v: Vorgang): string[] {
  const out: string[] = [];
  const notes = v.audioNotes;
  if (!notes) return out;
  if (notes.qpMode) out.push(t('entry.qp_mode'));
  const damaged = notes.damaged ?? [];
  if (damaged.length > 0) {
    // Whole seconds that cover each stretch.
    const spans = damaged.map(
      (d) => `${formatDuration(Math.floor(d.startSeconds))}–${formatDuration(Math.ceil(d.startSeconds + d.seconds))}`,
    );
    out.push(t('entry.damaged_audio', { spans: spans.join(', ') }));
  }
  if (notes.endedEarlyMs != null) out.push(t('entry.ended_early', { time: formatDuration(notes.endedEarlyMs / 1000) }));
  return out;
}

/** The recording's title on leaving its field: the new title, or null to change nothing. */
export function renamedTitle(value: string, title: string | null | undefined): string | null {
  const trimmed = value.trim();
  const current = title ?? '';
  if (trimmed === '' || trimmed === current.trim()) return null;
  if (current.trim() === '' && trimmed === t('library.untitled')) return null;
  return trimmed;
}

function TextVariantViewer({ vorgang }: { vorgang: Vorgang }) {
  const [variant, setVariant] = useState<'current' | 'raw' | 'compare'>('current');
  return (
    <div className="text-variants">
      <Segmented
        label={t('entry.variant')}
        value={variant}
        options={[
          { value: 'current', label: t('entry.variant_current') },
          { value: 'raw', label: t('entry.variant_raw') },
          { value: 'compare', label: t('entry.variant_compare') },
        ]}
        onChange={setVariant}
      />
      <div className="text-variant-box selectable" data-variant={variant}>
        {variant === 'current' && vorgang.text}
        {variant === 'raw' && vorgang.rawText}
        {variant === 'compare' && <WordDiff before={vorgang.rawText ?? ''} after={vorgang.text ?? ''} />}
      </div>
    </div>
  );
}

function OrganizeLine({ vorgang, onReload }: { vorgang: Vorgang; onReload: () => void }) {
  const [org, setOrg] = useState<Org | undefined>(undefined);
  const reloadRef = useRef(onReload);
  reloadRef.current = onReload;
  useEffect(() => {
    let alive = true;
    const load = () =>
      appCommands.folders_list().then(
        (answer) => {
          const a = (answer ?? {}) as Partial<Org>;
          if (alive) setOrg({ folders: Array.isArray(a.folders) ? a.folders : [], labels: Array.isArray(a.labels) ? a.labels : [] });
        },
        () => undefined,
      );
    void load();
    const subs = [
      listenEvent('folders-changed', () => {
        void load();
        reloadRef.current();
      }),
    ];
    return () => {
      alive = false;
      endSubscriptions(subs);
    };
  }, []);
  if (!org) return null;
  const path = vorgang.folderId ? folderPath(org.folders, vorgang.folderId) : '';
  const labels = (vorgang.labels ?? []).map((id) => org.labels.find((l) => l.id === id)).filter((l) => l !== undefined);
  return (
    <button
      type="button"
      className="organize-line"
      onClick={() =>
        void showContextMenu(
          organizeMenuItems({ ids: [vorgang.id], ticked: vorgang.labels ?? [], org, currentFolder: vorgang.folderId ?? null }),
        ).catch(() => undefined)
      }
    >
      <Icon name="folder" size={14} />
      <span className="organize-folder">{path || t('folders.no_folder')}</span>
      {labels.map((label) => (
        <span key={label.id} className="palette-chip" style={chipStyle(label.color)}>
          {label.name}
        </span>
      ))}
      <span className="kit-muted">{`· ${t('folders.organize')}`}</span>
    </button>
  );
}

export function RecordingView({ id, revision, seek, onBack, onDeleted, onOpenNode }: RecordingViewProps) {
  const brain = useBrainStatus();
  const knowledgeOn = !!brain?.enabled;
  const knowledgeRef = useRef(knowledgeOn);
  knowledgeRef.current = knowledgeOn;
  const [vorgang, setVorgang] = useState<Vorgang | null>(null);
  const [tab, setTab] = useState<RecordingTab>('transcript');
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [streamed, setStreamed] = useState({ summary: '', refined: '' });
  const [seekTo, setSeekTo] = useState<SeekRequest | null>(null);
  const [flashAt, setFlashAt] = useState<number | null>(null);
  const [playhead, setPlayhead] = useState(0);
  const [summarizing, setSummarizing] = useState(false);
  const [title, setTitle] = useState('');
  const serial = useRef(0);
  const idRef = useRef(id);
  idRef.current = id;

  const load = useCallback(() => {
    appCommands.vorgang_get(idRef.current).then(
      (answer) => {
        if (answer && typeof answer === 'object') setVorgang(answer as Vorgang);
      },
      (e) => {
        setError(errorText(e));
        // A folder locked while the recording is open: its content leaves the screen.
        if (errorCode(e) === 'E-LOCK-01') setVorgang(null);
      },
    );
  }, []);

  useEffect(() => {
    load();
  }, [id, revision, load]);

  useEffect(() => {
    const subs = [
      listenEvent('vorgang-progress', (p) => {
        if (!p || p.id !== idRef.current) return;
        setProgress(p);
        if (p.phase === 'done' || p.phase === 'error') {
          setStreamed({ summary: '', refined: '' });
          setSummarizing(false);
          load();
        }
      }),
      listenEvent('vorgang-token', (payload) => {
        const p = payload as { id?: string; field?: string; text?: string } | null;
        if (!p || p.id !== idRef.current || (p.field !== 'summary' && p.field !== 'refined')) return;
        const field = p.field;
        setStreamed((old) => ({ ...old, [field]: typeof p.text === 'string' ? p.text : '' }));
      }),
    ];
    return () => endSubscriptions(subs);
  }, [load]);

  const known = vorgang !== null;
  useEffect(() => {
    if (!known || seek === null || seek === undefined) return;
    setTab('transcript');
    setSeekTo({ time: seek, play: false, serial: ++serial.current });
    setFlashAt(seek);
  }, [known, seek]);

  useEffect(() => {
    if (vorgang) setTitle(vorgang.title || t('library.untitled'));
  }, [vorgang?.title, known]);

  const summarize = useCallback(async (): Promise<void> => {
    setSummarizing(true);
    setStreamed((old) => ({ ...old, summary: '' }));
    try {
      await appCommands.vorgang_summarize(idRef.current);
    } catch (e) {
      setSummarizing(false);
      void showLanguageModelError(e, () => void summarize());
    }
  }, []);

  const summaryHidden = !!vorgang && vorgang.category === 'dictation' && !vorgang.summary && !summarizing;
  const selectTab = (next: RecordingTab) => {
    setTab(next);
    void appCommands.log_ui('entry.tab');
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      const n = /^Digit([1-5])$/u.exec(e.code);
      if (!n) return;
      // The connections tab comes with the knowledge feature.
      const order = TAB_ORDER.filter((tb) => tb !== 'connections' || knowledgeRef.current);
      const next = order[Number(n[1]) - 1];
      if (!next) return;
      e.preventDefault();
      selectTab(next);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (!vorgang) {
    return (
      <div className="recording-view" data-view="recording" data-id={id}>
        <button type="button" className="recording-back" onClick={onBack}>
          {`‹ ${t('entry.back')}`}
        </button>
        {error ? (
          <Notice tone="bad" title={t('entry.load_failed')}>
            {error}
          </Notice>
        ) : (
          <div className="recording-skeleton">
            <Skeleton className="kit-skeleton recording-skeleton-block" />
            <Skeleton className="kit-skeleton recording-skeleton-block" />
            <Skeleton className="kit-skeleton recording-skeleton-block" />
          </div>
        )}
      </div>
    );
  }

  const v = vorgang;
  const onChanged = (next: Vorgang) => setVorgang(next);
  const working =
    summarizing || (v.status === 'processing' && (progress?.phase === 'summary' || progress?.phase === 'loading' || streamed.summary !== ''));
  // Ctrl+2 shows the summary panel even while its tab is hidden.
  const shownTab: RecordingTab = tab === 'connections' && !knowledgeOn ? 'transcript' : tab;

  const commitTitle = async () => {
    const next = renamedTitle(title, v.title);
    if (next === null) {
      setTitle(v.title || t('library.untitled'));
      return;
    }
    void appCommands.log_ui('entry.rename');
    const answer = await runWithToast(() => appCommands.vorgang_update(v.id, next, null), 'entry.renamed');
    if (answer && typeof answer === 'object') setVorgang(answer as Vorgang);
    else setTitle(v.title || t('library.untitled'));
  };
  const onTitleKey = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      e.currentTarget.blur();
    }
  };
  // The program's own texts (summary, rewrite) are the machine-generated ones
  // and carry the line markup; a transcript is plain text.
  const exportAs = (format: TextFormat, text: string, generated: boolean, suffix = '') =>
    exportText({ recordedMs: v.recordedMs, title: v.title, format, text, generated, markup: generated, suffix });
  const exportTranscript = async (format: TextFormat) => exportAs(format, await transcriptPlainText(v.id), false);

  const downloadMenu = () =>
    void showContextMenu([
      {
        label: t('entry.download_audio'),
        enabled: v.hasAudio === true,
        run: () => saveRecordingAudio({ id: v.id, title: v.title, recordedMs: v.recordedMs, hasAudio: v.hasAudio === true }),
      },
      { label: t('entry.download_docx'), separatorBefore: true, run: () => exportTranscript('docx') },
      { label: t('entry.download_txt'), run: () => exportTranscript('txt') },
      {
        label: t('entry.download_summary'),
        enabled: !!v.summary,
        run: () => (v.summary ? exportAs('docx', summaryText(v.summary), true, ` – ${t('entry.tab_summary')}`) : undefined),
      },
      { label: t('entry.download_eml'), separatorBefore: true, run: () => exportTranscript('eml') },
    ]).catch(() => undefined);

  const remove = async () => {
    if (!(await confirmDelete(v.title ?? ''))) return;
    const done = await runWithToast(async () => {
      await appCommands.vorgang_delete_confirmed(v.id);
      return true;
    }, 'common.deleted');
    if (done) onDeleted();
  };

  const tabs: Tab<RecordingTab>[] = [
    { value: 'transcript', label: t('entry.tab_transcript'), icon: 'text' },
    ...(summaryHidden ? [] : [{ value: 'summary' as const, label: v.summary ? `${t('entry.tab_summary')} ✓` : t('entry.tab_summary'), icon: 'sparkle' as const }]),
    { value: 'refined', label: t('entry.tab_refined'), icon: 'wand', count: (v.refined?.length ?? 0) > 0 ? v.refined!.length : undefined },
    { value: 'anonymized', label: t('entry.tab_anonymized'), icon: 'mask', count: v.anonymized ? v.anonymized.entries.length : undefined },
    ...(knowledgeOn ? [{ value: 'connections' as const, label: t('brain.entry.tab'), icon: 'orbit' as const }] : []),
  ];

  const phase = progress && v.status === 'processing' && progress.phase !== 'summary' && progress.phase !== 'loading' ? progress : null;
  const lines = detailLines(v);

  let content;
  if (shownTab === 'summary') {
    content = (
      <SummaryPanel vorgang={v} working={working} loading={progress?.phase === 'loading'} streamed={streamed.summary} onSummarize={summarize} />
    );
  } else if (shownTab === 'refined') {
    content = <RewritePanel vorgang={v} streamed={streamed.refined} onChanged={onChanged} onExport={exportAs} onError={setError} />;
  } else if (shownTab === 'anonymized') {
    content = <AnonymizationPanel vorgang={v} onChanged={onChanged} />;
  } else if (shownTab === 'connections') {
    content = (
      <Suspense fallback={<Skeleton className="connections-skeleton" />}>
        <ConnectionsTab vorgang={{ id: v.id, title: v.title ?? '', recordedMs: v.recordedMs ?? 0 }} onOpenNode={onOpenNode} />
      </Suspense>
    );
  } else {
    content = (
      <TranscriptEditor
        vorgang={v}
        playhead={playhead}
        flashAt={flashAt}
        onSeek={(time) => setSeekTo({ time, play: true, serial: ++serial.current })}
        onChanged={onChanged}
        onResummarize={summarize}
      />
    );
  }

  return (
    <div className="recording-view" data-view="recording" data-id={id}>
      <header className="recording-header">
        <button type="button" className="recording-back" onClick={onBack}>
          {`‹ ${t('entry.back')}`}
        </button>
        <input
          className="recording-title"
          aria-label={t('entry.title_label')}
          value={title}
          onChange={(e) => setTitle(e.target.value)}
          onKeyDown={onTitleKey}
          onBlur={() => void commitTitle()}
        />
        <div className="recording-meta">
          <span>{formatWhen(v.recordedMs)}</span>
          <span>·</span>
          <span className="tabular">{formatDuration(v.durationSeconds ?? 0)}</span>
          <span>·</span>
          <TypePicker vorgang={v} onChanged={onChanged} />
          <RecordingSourceChip id={id} />
        </div>
        <OrganizeLine vorgang={v} onReload={load} />
        <div className="recording-actions">
          <Button icon="copy" onClick={() => runWithToast(async () => appCommands.copy_text(await transcriptPlainText(v.id), false), 'common.copied')}>
            {t('entry.copy')}
          </Button>
          {summaryHidden && (
            <Button
              variant="ghost"
              icon="sparkle"
              onClick={() => {
                setTab('summary');
                void summarize();
              }}
            >
              {t('category.summarize_anyway')}
            </Button>
          )}
          <Button icon="download" onClick={downloadMenu}>
            {t('entry.download')}
          </Button>
          <Button variant="ghost" icon="trash" aria-label={t('entry.delete')} title={t('entry.delete')} onClick={remove} />
        </div>
      </header>
      <div className="recording-notices">
        {error && <Notice tone="bad">{error}</Notice>}
        {v.status === 'error' && <Notice tone="bad" title={t('entry.failed')} />}
        {audioNoticeTexts(v).map((notice) => (
          <Notice key={notice} tone="warn">
            {notice}
          </Notice>
        ))}
        {phase && (
          <Notice tone="brand" title={phaseName(phase.phase)}>
            {phase.phase === 'asr' && (
              <>
                <span className="tabular">{`${formatNumber(Math.round((Number(phase.fraction) || 0) * 100))} %`}</span>
                <ProgressBar value={Number(phase.fraction) || 0} />
              </>
            )}
          </Notice>
        )}
      </div>
      <div className="recording-sticky">
        {v.hasAudio && <AudioPlayer id={v.id} seek={seekTo} onTime={setPlayhead} length={v.durationSeconds ?? undefined} />}
        <TabBar label={t('entry.tabs')} value={shownTab} tabs={tabs} onChange={selectTab} />
      </div>
      <div className="recording-content">{content}</div>
      <Card className="recording-details">
        <Disclosure label={t('details.label')}>
          <TextVariantViewer vorgang={v} />
          <dl className="details-list">
            {lines.map(([label, value]) => (
              <div key={label} className="details-row">
                <dt>{label}</dt>
                <dd className="selectable">{value}</dd>
              </div>
            ))}
          </dl>
          <Button
            icon="copy"
            onClick={() =>
              runWithToast(() => appCommands.copy_text(lines.map(([label, value]) => `${label}: ${value}`).join('\n'), false), 'common.copied')
            }
          >
            {t('details.copy_support')}
          </Button>
        </Disclosure>
      </Card>
    </div>
  );
}
