import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { appCommands, endSubscriptions, errorText, listenEvent } from '../bridge';
import { formatDuration } from '../i18n';
import { Button, Card, Icon, Notice, Select, Skeleton } from '../kit';
import { TranscriptExportDialog, transcriptCopyMenuItems } from '../library/TranscriptExport';
import { showContextMenu } from '../lock';
import { showToast } from '../toast';
import { t } from '../texts';
import { LearnedNotice, PROFILE_CHANGED_EVENT, type LearnedItem } from './LearnedNotice';
import { SpeakerChip, SpeakerEditor } from './SpeakerEditor';
import {
  activeSentence,
  displayedText,
  namesInText,
  paragraphAt,
  paragraphsOf,
  segmentSentences,
  speakersShown,
  type Person,
} from './transcript';
import type { Vorgang } from './vorgang';

export const CLICK_SEEK_DELAY_MS = 230;
export const FOLLOW_WINDOW_MS = 900;
export const LEARNED_HIDE_MS = 6000;
export const FLASH_MS = 2400;
export const SAVED_MARK_MS = 1800;
export const SPEAKER_COUNTS = [2, 3, 4, 5, 6] as const;

export interface TranscriptEditorProps {
  vorgang: Vorgang;
  playhead: number;
  flashAt: number | null;
  onSeek: (time: number) => void;
  onChanged: (next: Vorgang) => void;
  onResummarize: () => unknown;
}

interface EditorSettings {
  dedivRecognition: boolean;
  editHintShown: boolean;
}

/** The character offset under a point inside `root`, when the engine can tell it. */
export function offsetAtPoint(root: HTMLElement, x: number, y: number): number | null {
  const doc = root.ownerDocument as Document & {
    caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null;
    caretRangeFromPoint?: (x: number, y: number) => Range | null;
  };
  let node: Node | null = null;
  let offset = 0;
  const position = doc.caretPositionFromPoint?.(x, y);
  if (position) {
    node = position.offsetNode;
    offset = position.offset;
  } else {
    const range = doc.caretRangeFromPoint?.(x, y);
    if (range) {
      node = range.startContainer;
      offset = range.startOffset;
    }
  }
  if (!node || !root.contains(node)) return null;
  let total = 0;
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n === node) return total + offset;
    total += n.textContent?.length ?? 0;
  }
  return null;
}

function SegmentEditor({ initial, caret, onDone }: { initial: string; caret: number; onDone: (text: string | null) => void }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  const done = useRef(false);
  const [value, setValue] = useState(initial);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    const at = Math.min(caret, initial.length);
    el.setSelectionRange(at, at);
  }, [caret, initial]);
  const finish = (text: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(text);
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    e.stopPropagation();
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      finish(value);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.nativeEvent.stopImmediatePropagation();
      finish(null);
    }
  };
  return (
    <textarea
      ref={ref}
      className="transcript-edit"
      aria-label={t('transcript.edit_label')}
      value={value}
      rows={Math.max(1, Math.ceil(value.length / 70))}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={onKey}
      onBlur={() => finish(value)}
    />
  );
}

export function TranscriptEditor({ vorgang, playhead, flashAt, onSeek, onChanged, onResummarize }: TranscriptEditorProps) {
  const [people, setPeople] = useState<Person[]>([]);
  const [settings, setSettings] = useState<EditorSettings | null>(null);
  const [editing, setEditing] = useState<{ index: number; caret: number } | null>(null);
  const [savedIndex, setSavedIndex] = useState<number | null>(null);
  const [speakerEditor, setSpeakerEditor] = useState<number | null>(null);
  const [following, setFollowing] = useState(true);
  const [exportOpen, setExportOpen] = useState(false);
  const [speakerBusy, setSpeakerBusy] = useState(false);
  const [learned, setLearned] = useState<{ segment: number; items: LearnedItem[] } | null>(null);
  const [flashIndex, setFlashIndex] = useState<number | null>(null);
  const [hintHidden, setHintHidden] = useState(false);
  const [, setTick] = useState(0);
  const lastPlayheadChange = useRef(0);
  const lastActive = useRef<string | null>(null);
  const pendingSeek = useRef<ReturnType<typeof setTimeout> | null>(null);
  const learnedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const idRef = useRef(vorgang.id);
  idRef.current = vorgang.id;

  const loadPeople = useCallback(() => {
    appCommands.people_list().then(
      (answer) => setPeople(Array.isArray(answer) ? (answer as Person[]) : []),
      () => setPeople([]),
    );
  }, []);

  useEffect(() => {
    loadPeople();
    appCommands.app_info().then(
      (answer) => {
        const s = (answer as { settings?: Partial<EditorSettings> } | null)?.settings;
        if (s) setSettings({ dedivRecognition: s.dedivRecognition === true, editHintShown: s.editHintShown === true });
      },
      () => undefined,
    );
    const subs = [
      listenEvent('vorgang-updated', (payload) => {
        const id = typeof payload === 'string' ? payload : (payload as { id?: string } | null)?.id;
        if (id === idRef.current) loadPeople();
      }),
    ];
    return () => {
      endSubscriptions(subs);
      if (pendingSeek.current) clearTimeout(pendingSeek.current);
      if (learnedTimer.current) clearTimeout(learnedTimer.current);
    };
  }, [loadPeople]);

  const segments = useMemo(() => vorgang.segments ?? [], [vorgang.segments]);
  const paragraphs = useMemo(() => paragraphsOf(segments), [segments]);
  const shown = speakersShown(segments);
  const found = useMemo(() => namesInText(segments.map(displayedText), people), [segments, people]);
  const active = activeSentence(segments, playhead);
  const activeKey = active ? `${active.segment}:${active.sentence}` : null;

  useEffect(() => {
    lastPlayheadChange.current = Date.now();
  }, [playhead]);

  useEffect(() => {
    if (!activeKey || activeKey === lastActive.current) return;
    if (!following || editing) return;
    lastActive.current = activeKey;
    root.current?.querySelector('.transcript-sentence-active')?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
  }, [activeKey, following, editing]);

  useEffect(() => {
    const onScroll = () => {
      if (Date.now() - lastPlayheadChange.current < FOLLOW_WINDOW_MS) setFollowing(false);
    };
    window.addEventListener('wheel', onScroll, { passive: true });
    window.addEventListener('touchmove', onScroll, { passive: true });
    return () => {
      window.removeEventListener('wheel', onScroll);
      window.removeEventListener('touchmove', onScroll);
    };
  }, []);

  const recentPlayhead = Date.now() - lastPlayheadChange.current < FOLLOW_WINDOW_MS;
  const showFollow = !following && recentPlayhead;
  useEffect(() => {
    if (!showFollow) return;
    const timer = setTimeout(() => setTick((n) => n + 1), FOLLOW_WINDOW_MS);
    return () => clearTimeout(timer);
  }, [showFollow, playhead]);

  useEffect(() => {
    if (flashAt === null || paragraphs.length === 0) return;
    const index = paragraphAt(paragraphs, flashAt);
    setFlashIndex(index);
    const frame = requestAnimationFrame(() => {
      root.current?.querySelector(`[data-paragraph="${index}"]`)?.scrollIntoView?.({ block: 'center' });
    });
    const timer = setTimeout(() => setFlashIndex(null), FLASH_MS);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
    // A new time or a new transcript; not every re-render.
  }, [flashAt, paragraphs.length]);

  const startLearnedTimer = () => {
    if (learnedTimer.current) clearTimeout(learnedTimer.current);
    learnedTimer.current = setTimeout(() => setLearned(null), LEARNED_HIDE_MS);
  };

  const commit = async (index: number, text: string | null) => {
    setEditing(null);
    if (text === null) return;
    const before = displayedText(segments[index]).trim();
    const next = text.trim();
    if (next === before) return;
    if (next === '') {
      showToast('bad', t('transcript.empty'));
      return;
    }
    try {
      const answer = (await appCommands.entry_segment_update(vorgang.id, index, next)) as {
        vorgang?: Vorgang;
        learned?: LearnedItem[];
      } | null;
      if (answer?.vorgang) onChanged(answer.vorgang);
      setSavedIndex(index);
      setTimeout(() => setSavedIndex((s) => (s === index ? null : s)), SAVED_MARK_MS);
      const items = Array.isArray(answer?.learned) ? answer.learned : [];
      if (items.length > 0) {
        setLearned({ segment: index, items: items.map((i) => ({ ...i, others: Array.isArray(i.others) ? i.others : [] })) });
        startLearnedTimer();
        window.dispatchEvent(new Event(PROFILE_CHANGED_EVENT));
      }
    } catch (error) {
      showToast('bad', errorText(error));
    }
  };

  const clickSentence = (start: number) => {
    if (editing) return;
    if (pendingSeek.current) clearTimeout(pendingSeek.current);
    pendingSeek.current = setTimeout(() => {
      pendingSeek.current = null;
      onSeek(start);
    }, CLICK_SEEK_DELAY_MS);
  };
  const doubleClickSegment = (index: number, event: MouseEvent<HTMLElement>) => {
    if (pendingSeek.current) clearTimeout(pendingSeek.current);
    pendingSeek.current = null;
    if (vorgang.status === 'processing') return;
    const text = displayedText(segments[index]).trim();
    const offset = offsetAtPoint(event.currentTarget, event.clientX, event.clientY);
    window.getSelection()?.removeAllRanges();
    setEditing({ index, caret: offset === null ? text.length : offset });
  };

  const canResplit = vorgang.hasAudio === true && vorgang.status === 'done' && vorgang.category !== 'dictation';
  const chooseCount = async (count: number | null) => {
    setSpeakerBusy(true);
    try {
      const next = await appCommands.entry_speakers_count(vorgang.id, count);
      if (next && typeof next === 'object') onChanged(next as Vorgang);
    } catch (error) {
      showToast('bad', errorText(error));
    } finally {
      setSpeakerBusy(false);
    }
  };

  const others = new Set(learned?.items.flatMap((i) => i.others) ?? []);
  const indices = new Set(segments.map((s) => s.speaker).filter((s) => s !== undefined && s !== null));
  const recognized = (vorgang.speakers ?? [])
    .filter((s) => s.level === 'recognized' && s.suggestion)
    .map((s) => people.find((p) => p.id === s.suggestion))
    .filter((p): p is Person => p !== undefined);
  const likelyCount = (vorgang.speakers ?? []).filter((s) => s.level === 'likely').length;

  const tools = (
    <div className="transcript-tools">
      {shown ? (
        <span className="transcript-speakers">
          <span>{t('speakers.summary_count', { count: indices.size })}</span>
          {recognized.map((p) => (
            <span key={p.id}>{`· ${t('speakers.summary_recognized', { name: p.firstName })}`}</span>
          ))}
          {likelyCount > 0 && <span>{`· ${t('speakers.summary_suggestions', { count: likelyCount })}`}</span>}
          <span className="transcript-count">
            <span>{t('speakers.count_label')}</span>
            <Select
              label={t('speakers.count_label')}
              value={vorgang.speakerCount ? String(vorgang.speakerCount) : 'auto'}
              disabled={speakerBusy || !canResplit}
              options={[{ value: 'auto', label: t('speakers.count_auto') }, ...SPEAKER_COUNTS.map((n) => ({ value: String(n), label: String(n) }))]}
              onChange={(v) => void chooseCount(v === 'auto' ? null : Number(v))}
            />
            {speakerBusy && <span className="kit-spinner" aria-hidden="true" />}
          </span>
        </span>
      ) : canResplit ? (
        <span className="transcript-speakers">
          <Button
            variant="ghost"
            icon="users"
            busy={speakerBusy}
            onClick={() =>
              showContextMenu([
                { label: t('speakers.count_auto'), run: () => chooseCount(null) },
                ...SPEAKER_COUNTS.map((n, i) => ({ label: t('speakers.count_fixed', { count: n }), separatorBefore: i === 0, run: () => chooseCount(n) })),
              ]).catch(() => undefined)
            }
          >
            {t('speakers.separate')}
          </Button>
        </span>
      ) : (
        <span />
      )}
      <span className="transcript-tools-right">
        <Button variant="ghost" onClick={() => showContextMenu(transcriptCopyMenuItems(vorgang, shown)).catch(() => undefined)}>
          {t('transcript.copy')}
        </Button>
        <Button variant="ghost" icon="download" onClick={() => setExportOpen(true)}>
          {t('transcript.export')}
        </Button>
      </span>
    </div>
  );

  let body;
  if (segments.length === 0) {
    body = (
      <Card>
        {vorgang.status === 'processing' ? (
          <div className="transcript-skeleton">
            <Skeleton />
            <Skeleton />
            <Skeleton />
          </div>
        ) : (
          <p className="kit-muted">{t('entry.segments_none')}</p>
        )}
      </Card>
    );
  } else {
    body = (
      <Card className="transcript-card">
        {paragraphs.map((paragraph, pi) => (
          <div
            key={`${pi}-${paragraph.segments[0]}`}
            className={flashIndex === pi ? 'transcript-paragraph transcript-flash' : 'transcript-paragraph'}
            data-paragraph={pi}
          >
            <div className="transcript-left">
              {shown && (
                <SpeakerChip
                  vorgang={vorgang}
                  paragraph={paragraph}
                  people={people}
                  onOpen={() => setSpeakerEditor(pi)}
                  onChanged={onChanged}
                  onPeople={loadPeople}
                />
              )}
              <button
                type="button"
                className="transcript-time tabular"
                aria-label={t('transcript.jump', { time: formatDuration(Math.floor(paragraph.start)) })}
                onClick={() => onSeek(paragraph.start)}
              >
                {formatDuration(Math.floor(paragraph.start))}
              </button>
              {speakerEditor === pi && (
                <SpeakerEditor
                  vorgang={vorgang}
                  paragraph={paragraph}
                  people={people}
                  found={found}
                  voiceRecognition={settings?.dedivRecognition === true}
                  onClose={() => setSpeakerEditor(null)}
                  onChanged={onChanged}
                  onPeople={loadPeople}
                />
              )}
            </div>
            <div className="transcript-right">
              {paragraph.segments.map((si) => {
                const segment = segments[si];
                if (editing?.index === si) {
                  return (
                    <SegmentEditor
                      key={si}
                      initial={displayedText(segment).trim()}
                      caret={editing.caret}
                      onDone={(text) => void commit(si, text)}
                    />
                  );
                }
                const sentences = segmentSentences(segment);
                return (
                  <span key={si}>
                    <span
                      className={others.has(si) ? 'transcript-segment transcript-segment-other' : 'transcript-segment'}
                      data-segment={si}
                      onDoubleClick={(e) => doubleClickSegment(si, e)}
                    >
                      {sentences.map((s, k) => (
                        <span key={k}>
                          {k > 0 && ' '}
                          <span
                            className={
                              active && active.segment === si && active.sentence === k
                                ? 'transcript-sentence transcript-sentence-active'
                                : 'transcript-sentence'
                            }
                            onClick={() => clickSentence(s.start)}
                          >
                            {s.text}
                          </span>
                        </span>
                      ))}
                    </span>
                    {savedIndex === si && <span className="transcript-saved">{t('transcript.saved')}</span>}{' '}
                  </span>
                );
              })}
              {learned && paragraph.segments.includes(learned.segment) && learned.items.length > 0 && (
                <LearnedNotice
                  id={vorgang.id}
                  items={learned.items}
                  onItems={(items) => setLearned(items.length > 0 ? { segment: learned.segment, items } : null)}
                  onChanged={onChanged}
                  onHold={(held) => {
                    if (held) {
                      if (learnedTimer.current) clearTimeout(learnedTimer.current);
                    } else startLearnedTimer();
                  }}
                />
              )}
            </div>
          </div>
        ))}
      </Card>
    );
  }

  return (
    <div className="transcript-editor" ref={root}>
      {tools}
      {settings && !settings.editHintShown && !hintHidden && (
        <div className="transcript-hint">
          <Icon name="pencil" size={14} />
          <span>{t('transcript.hint')}</span>
          <button
            type="button"
            className="transcript-hint-close"
            aria-label={t('common.close')}
            onClick={() => {
              setHintHidden(true);
              appCommands.transcript_hint_dismiss().catch(() => undefined);
            }}
          >
            <Icon name="x" size={13} />
          </button>
        </div>
      )}
      {vorgang.summary && vorgang.summaryStale && vorgang.category !== 'dictation' && (
        <Notice
          tone="brand"
          title={t('transcript.stale')}
          action={
            <Button variant="ghost" onClick={() => onResummarize()}>
              {t('transcript.stale_action')}
            </Button>
          }
        />
      )}
      {body}
      {showFollow && (
        <button
          type="button"
          className="transcript-follow"
          onClick={() => {
            lastActive.current = null;
            setFollowing(true);
          }}
        >
          <Icon name="play" size={13} />
          <span>{t('transcript.follow')}</span>
        </button>
      )}
      <TranscriptExportDialog recording={vorgang} open={exportOpen} speakersShown={shown} onClose={() => setExportOpen(false)} />
    </div>
  );
}
