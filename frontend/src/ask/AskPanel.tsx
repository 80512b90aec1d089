// The chat about the user's recordings and documents, in the overlay and as
// a tab of the knowledge view.
import { Fragment, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { appCommands } from '../bridge';
import { runWithToast } from '../bridge/runWithToast';
import { errorText } from '../bridge/errors';
import { formatDuration, formatWhen } from '../i18n/format';
import { confirmAction } from '../kit/dialogs';
import { Icon } from '../kit/icons';
import { Button } from '../kit/controls';
import { Badge, ProgressBar, Skeleton } from '../kit/status';
import { showToast } from '../toast';
import { t } from '../texts';
import {
  useAskState,
  type AskMessage,
  type AskScope,
  type AskSource,
  type AskState,
  type PendingAnswer,
} from './useAskState';
import './ask.css';

export interface AskPanelProps {
  onOpen: (id: string, seek: number | null) => void;
  onClose?: () => void;
  active?: boolean;
}

interface OpenDocument {
  id: string;
  heading: string | null;
}

/** The last part of a heading path "A > B", trimmed; null without one. */
export function lastHeading(path: string | null): string | null {
  if (!path) return null;
  const part = path.slice(path.lastIndexOf('>') + 1).trim();
  return part === '' ? null : part;
}

export function AskPanel({ onOpen, onClose, active = true }: AskPanelProps) {
  const state = useAskState(active);
  const [doc, setDoc] = useState<OpenDocument | null>(null);

  useEffect(() => {
    if (active) void appCommands.log_ui('view.chat');
  }, [active]);

  const openSource = (source: AskSource) => {
    void appCommands.log_ui('ask.source_open');
    if (source.sourceKind === 'document') {
      setDoc({ id: source.sourceId, heading: source.heading });
      return;
    }
    onClose?.();
    onOpen(source.sourceId, source.start);
  };

  const deleteOpen = async () => {
    const open = state.open;
    if (!open) return;
    const ok = await confirmAction({
      title: t('ask.delete_title'),
      body: t('ask.delete_body'),
      confirmLabel: t('ask.delete'),
      danger: true,
    });
    if (ok) await runWithToast(() => state.remove(open.id), 'ask.deleted');
  };

  const status = state.status;
  let body: ReactNode;
  if (!status) {
    body = (
      <div className="ask-skeleton">
        <Skeleton />
        <Skeleton />
      </div>
    );
  } else if (status.available) {
    body = doc ? (
      <DocumentReader doc={doc} onBack={() => setDoc(null)} />
    ) : (
      <MessageThread state={state} onOpenSource={openSource} />
    );
  } else {
    body = <AskLockedState state={state} />;
  }

  return (
    <div className="ask-panel">
      <ConversationList state={state} onCloseDocument={() => setDoc(null)} />
      <div className="ask-main">
        <header className="ask-header">
          <Icon name="chat" size={18} />
          <h2 className="ask-title">{state.open?.title || t('ask.title')}</h2>
          {status?.strictOffline && (
            <span title={t('ask.status_offline_hint')}>
              <Badge icon="lock">{t('ask.status_offline')}</Badge>
            </span>
          )}
          <span className="ask-header-gap" />
          {state.open && (
            <Button variant="ghost" icon="trash" onClick={deleteOpen}>
              {t('ask.delete')}
            </Button>
          )}
          {onClose && (
            <button type="button" className="ask-close" aria-label={t('ask.close')} title={t('ask.close')} onClick={onClose}>
              <Icon name="x" size={16} />
            </button>
          )}
        </header>
        <div className="ask-body">{body}</div>
      </div>
    </div>
  );
}

function ConversationList({ state, onCloseDocument }: { state: AskState; onCloseDocument: () => void }) {
  const deleteAll = async () => {
    const ok = await confirmAction({
      title: t('ask.delete_all_title'),
      body: t('ask.delete_all_body'),
      confirmLabel: t('ask.delete_all'),
      danger: true,
    });
    if (ok) await runWithToast(() => state.remove(null), 'ask.deleted');
  };
  return (
    <nav className="ask-list">
      <Button
        icon="pencil"
        onClick={() => {
          onCloseDocument();
          state.startNew();
        }}
      >
        {t('ask.new')}
      </Button>
      <h3 className="ask-list-heading">{t('ask.conversations')}</h3>
      <div className="ask-list-items">
        {state.conversations.length === 0 ? (
          <p className="ask-muted">{t('ask.no_conversations')}</p>
        ) : (
          state.conversations.map((c) => (
            <button
              type="button"
              key={c.id}
              className={`ask-list-item${state.open?.id === c.id ? ' is-open' : ''}`}
              aria-current={state.open?.id === c.id ? 'true' : undefined}
              onClick={() => {
                onCloseDocument();
                void runWithToast(() => state.select(c.id));
              }}
            >
              {c.running && <span className="ask-spinner" aria-hidden="true" />}
              <span className="ask-list-title">{c.title}</span>
              <span className="ask-list-when">{formatWhen(c.updatedMs)}</span>
            </button>
          ))
        )}
      </div>
      <footer className="ask-list-foot">
        <p className="ask-muted">
          <Icon name="lock" size={12} /> {t('ask.privacy_line')}
        </p>
        {state.conversations.length > 0 && (
          <button type="button" className="ask-link" onClick={deleteAll}>
            {t('ask.delete_all')}
          </button>
        )}
      </footer>
    </nav>
  );
}

function MessageThread({ state, onOpenSource }: { state: AskState; onOpenSource: (s: AskSource) => void }) {
  const messages = state.open?.messages ?? [];
  const pending: PendingAnswer | null =
    state.pending && state.open && state.pending.conversationId === state.open.id ? state.pending : null;
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [messages.length, pending?.text]);

  const send = (text: string) => state.send(text);
  return (
    <div className="ask-thread">
      <div className="ask-messages">
        {messages.length === 0 && !pending ? (
          <AskEmptyState onSend={(text) => void runWithToast(() => send(text))} />
        ) : (
          <>
            {messages.map((m) =>
              m.role === 'user' ? (
                <div key={m.id} className="ask-question">
                  <span className="ask-label">{t('ask.you')}</span>
                  <p>{m.text}</p>
                </div>
              ) : (
                <AnswerMessage key={m.id} message={m} state={state} onOpenSource={onOpenSource} />
              ),
            )}
            {pending && <PendingAnswerView text={pending.text} />}
          </>
        )}
        <div ref={end} />
      </div>
      <AskInput state={state} busy={state.pending !== null} />
    </div>
  );
}

function AskEmptyState({ onSend }: { onSend: (text: string) => void }) {
  return (
    <div className="ask-empty">
      <Icon name="sparkle" size={28} />
      <h3>{t('ask.empty_title')}</h3>
      <p className="ask-muted">{t('ask.intro')}</p>
      <div className="ask-examples">
        {(['ask.example_1', 'ask.example_2', 'ask.example_3'] as const).map((key) => (
          <Button key={key} variant="ghost" onClick={() => onSend(t(key))}>
            {t(key)}
          </Button>
        ))}
      </div>
    </div>
  );
}

function sourceLocator(source: AskSource): string {
  if (source.start !== null) return formatDuration(source.start);
  return lastHeading(source.heading) ?? '';
}

function AnswerMessage({
  message,
  state,
  onOpenSource,
}: {
  message: AskMessage;
  state: AskState;
  onOpenSource: (s: AskSource) => void;
}) {
  if (message.state === 'failed') {
    return (
      <div className="ask-answer ask-failed" data-state="failed">
        <Icon name="alert" size={14} /> <span>{message.text}</span>
      </div>
    );
  }
  const rateable = message.state === 'done' || message.state === 'stopped';
  return (
    <div className="ask-answer" data-state={message.state}>
      <span className="ask-label">{t('ask.dovar')}</span>
      {message.state === 'locked' ? (
        <p className="ask-muted">
          <Icon name="lock" size={14} /> {message.text}
        </p>
      ) : (
        <>
          <p className={message.state === 'nothing-found' ? 'ask-dim' : undefined}>
            <AnswerText text={message.text} sources={message.sources} onOpenSource={onOpenSource} />
          </p>
          {message.state === 'stopped' && <p className="ask-muted">{t('ask.stopped')}</p>}
        </>
      )}
      {message.sources.length > 0 && (
        <div className="ask-sources">
          <h4>{t('ask.sources')}</h4>
          {message.sources.map((s) => {
            const locator = sourceLocator(s);
            return (
              <button
                type="button"
                key={`${s.index}-${s.sourceId}`}
                className="ask-source-chip"
                title={s.snippet}
                onClick={() => onOpenSource(s)}
              >
                <span>[{s.index}]</span>
                <Icon name={s.sourceKind === 'document' ? 'doc' : 'mic'} size={12} />
                <span className="ask-source-title">{s.title}</span>
                {locator && <span className="ask-muted">{locator}</span>}
              </button>
            );
          })}
        </div>
      )}
      {rateable && (
        <div className="ask-answer-actions">
          <button
            type="button"
            className="ask-rate"
            aria-pressed={message.rating === 1}
            aria-label={t('ask.rate_up')}
            title={t('ask.rate_up')}
            onClick={() => void runWithToast(() => state.rate(message.id, 1))}
          >
            <Icon name="thumbUp" size={14} />
          </button>
          <button
            type="button"
            className="ask-rate"
            aria-pressed={message.rating === -1}
            aria-label={t('ask.rate_down')}
            title={t('ask.rate_down')}
            onClick={() => void runWithToast(() => state.rate(message.id, -1))}
          >
            <Icon name="thumbDown" size={14} />
          </button>
          <Button variant="ghost" icon="doc" onClick={() => runWithToast(() => state.saveNote(message.id), 'ask.saved_note')}>
            {t('ask.save_note')}
          </Button>
          <span className="ask-note">{t('ask.ai_note')}</span>
        </div>
      )}
    </div>
  );
}

/** Splits an answer into text and citations of known sources; the rest stays text. */
export function citationParts(text: string, sources: readonly AskSource[]): (string | AskSource)[] {
  const parts: (string | AskSource)[] = [];
  const pattern = /\[(\d{1,3})\]/g;
  let last = 0;
  for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
    const source = sources.find((s) => s.index === Number(m[1]));
    if (!source) continue;
    if (m.index > last) parts.push(text.slice(last, m.index));
    parts.push(source);
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push(text.slice(last));
  return parts;
}

function AnswerText({
  text,
  sources,
  onOpenSource,
}: {
  text: string;
  sources: readonly AskSource[];
  onOpenSource: (s: AskSource) => void;
}) {
  return (
    <>
      {citationParts(text, sources).map((part, i) =>
        typeof part === 'string' ? (
          <Fragment key={i}>{part}</Fragment>
        ) : (
          <button
            type="button"
            key={i}
            className="ask-cite"
            title={t('ask.source_open', { title: part.title })}
            onClick={() => onOpenSource(part)}
          >
            {part.index}
          </button>
        ),
      )}
    </>
  );
}

function PendingAnswerView({ text }: { text: string }) {
  return (
    <div className="ask-answer ask-pending">
      <span className="ask-label">{t('ask.dovar')}</span>
      {text === '' ? (
        <p className="ask-muted">
          <span className="ask-spinner" aria-hidden="true" /> {t('ask.thinking')}
        </p>
      ) : (
        <p>
          {text}
          <span className="ask-caret" aria-hidden="true" />
        </p>
      )}
    </div>
  );
}

export const ASK_MAX_CHARS = 2000;

function AskInput({ state, busy }: { state: AskState; busy: boolean }) {
  const [text, setText] = useState('');
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => field.current?.focus(), []);
  const rows = Math.min(6, Math.max(1, text.split('\n').length));

  const submit = async () => {
    const question = text;
    if (busy || question.trim() === '') return;
    setText('');
    try {
      await state.send(question);
    } catch (error) {
      showToast('bad', errorText(error));
      setText(question);
    }
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey) return;
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    void submit();
  };
  return (
    <div className="ask-input">
      <AskScopePicker scope={state.scope} onChange={state.setScope} />
      <div className="ask-input-row">
        <textarea
          ref={field}
          rows={rows}
          maxLength={ASK_MAX_CHARS}
          value={text}
          aria-label={t('ask.input_label')}
          placeholder={t('ask.placeholder')}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
        />
        {busy ? (
          <Button icon="stop" onClick={() => runWithToast(() => state.stop())}>
            {t('ask.stop')}
          </Button>
        ) : (
          <Button variant="primary" icon="send" disabled={text.trim() === ''} onClick={submit}>
            {t('ask.send')}
          </Button>
        )}
      </div>
      <p className="ask-muted ask-input-hint">{t('ask.input_hint')}</p>
    </div>
  );
}

interface ScopeChoice {
  id: string;
  name: string;
}

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});

export async function searchScope(kind: AskScope['kind'], text: string): Promise<ScopeChoice[]> {
  const out: ScopeChoice[] = [];
  if (kind === 'node') {
    const nodes = obj(await appCommands.knowledge_search(text)).nodes;
    for (const n of Array.isArray(nodes) ? nodes : []) {
      const node = obj(n);
      if (node.kind === 'recording' || node.kind === 'document') continue;
      out.push({ id: String(node.id ?? ''), name: String(node.label ?? '') });
    }
  } else {
    const answer = await appCommands.search_query(text, {});
    const hits = Array.isArray(answer) ? answer : obj(answer).hits;
    const names = new Map<string, string>();
    for (const h of Array.isArray(hits) ? hits : []) {
      const hit = obj(h);
      // First appearance decides the order, the last hit the name.
      names.set(String(hit.sourceId ?? ''), String(hit.title ?? ''));
    }
    for (const [id, name] of names) out.push({ id, name });
  }
  return out.slice(0, 6);
}

function AskScopePicker({ scope, onChange }: { scope: AskScope; onChange: (s: AskScope) => void }) {
  const [folders, setFolders] = useState<ScopeChoice[] | null>(null);
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<ScopeChoice[] | null>(null);
  const [chosenName, setChosenName] = useState<string | null>(null);

  useEffect(() => {
    if (scope.kind !== 'folder' || folders !== null) return;
    appCommands.folders_list().then(
      (answer) => {
        const list = obj(answer).folders;
        setFolders(
          (Array.isArray(list) ? list : [])
            .map(obj)
            .filter((f) => f.sealed !== true)
            .map((f) => ({ id: String(f.id ?? ''), name: String(f.name ?? '') })),
        );
      },
      () => setFolders([]),
    );
  }, [scope.kind, folders]);

  useEffect(() => {
    const text = query.trim();
    if (text === '' || (scope.kind !== 'node' && scope.kind !== 'source')) {
      setResults(null);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      searchScope(scope.kind, text).then(
        (found) => live && setResults(found),
        () => live && setResults([]),
      );
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query, scope.kind]);

  const changeKind = (kind: AskScope['kind']) => {
    void appCommands.log_ui('ask.scope');
    setQuery('');
    setChosenName(null);
    onChange({ kind, id: null });
  };

  const kindText: Record<AskScope['kind'], string> = {
    all: t('ask.scope.all'),
    folder: t('ask.scope.folder'),
    node: t('ask.scope.node'),
    source: t('ask.scope.source'),
  };

  return (
    <div className="ask-scope">
      <label className="ask-scope-label">
        <span>{t('ask.scope.label')}</span>
        <select value={scope.kind} onChange={(e) => changeKind(e.target.value as AskScope['kind'])}>
          {(['all', 'folder', 'node', 'source'] as const).map((k) => (
            <option key={k} value={k}>
              {kindText[k]}
            </option>
          ))}
        </select>
      </label>
      {scope.kind === 'folder' && (
        <select
          aria-label={t('ask.scope.pick_folder')}
          value={scope.id ?? ''}
          onChange={(e) => onChange({ kind: 'folder', id: e.target.value === '' ? null : e.target.value })}
        >
          <option value="">{t('ask.scope.pick_folder')}</option>
          {(folders ?? []).map((f) => (
            <option key={f.id} value={f.id}>
              {f.name}
            </option>
          ))}
        </select>
      )}
      {(scope.kind === 'node' || scope.kind === 'source') &&
        (scope.id !== null ? (
          <span className="ask-scope-chip">
            {t('ask.scope.current', { name: chosenName ?? kindText[scope.kind] })}
            <button
              type="button"
              aria-label={t('common.close')}
              onClick={() => {
                setChosenName(null);
                onChange({ kind: scope.kind, id: null });
              }}
            >
              <Icon name="x" size={12} />
            </button>
          </span>
        ) : (
          <span className="ask-scope-search">
            {results !== null && (
              <span className="ask-scope-results">
                {results.length === 0 ? (
                  <span className="ask-muted">{t('ask.scope.none')}</span>
                ) : (
                  results.map((r) => (
                    <button
                      type="button"
                      key={r.id}
                      onClick={() => {
                        setChosenName(r.name);
                        setQuery('');
                        onChange({ kind: scope.kind, id: r.id });
                      }}
                    >
                      {r.name}
                    </button>
                  ))
                )}
              </span>
            )}
            <input
              type="search"
              value={query}
              placeholder={t('ask.scope.search')}
              aria-label={t('ask.scope.search')}
              onChange={(e) => setQuery(e.target.value)}
            />
          </span>
        ))}
    </div>
  );
}

/** "8", "4.1": gigabytes with at most one decimal. */
export function gigabytes(bytes: number): string {
  return String(Math.round((bytes / 1073741824) * 10) / 10);
}

function AskLockedState({ state }: { state: AskState }) {
  const status = state.status;
  const model = status?.unlockModel ?? null;
  let action: ReactNode;
  if (!model) action = <p className="ask-muted">{t('ask.locked.unavailable')}</p>;
  else if (status?.strictOffline) action = <p className="ask-muted">{t('ask.locked.offline')}</p>;
  else if (state.progress !== null)
    action = (
      <>
        <ProgressBar value={state.progress / 100} />
        <p className="ask-muted">{t('ask.locked.downloading', { percent: state.progress })}</p>
      </>
    );
  else
    action = (
      <Button variant="primary" icon="download" onClick={() => runWithToast(() => state.unlock())}>
        {model.installed ? t('ask.locked.activate') : t('ask.locked.unlock', { size: gigabytes(model.sizeBytes) })}
      </Button>
    );
  return (
    <div className="ask-locked">
      <Icon name="lock" size={28} />
      <h3>{t('ask.locked.title')}</h3>
      <p className="ask-muted">{t('ask.locked.body')}</p>
      {action}
    </div>
  );
}

interface DocLine {
  heading: number;
  text: string;
}

/** Lines trimmed at their end, blanks dropped; "# Text" up to six marks is a heading. */
export function documentLines(markdown: string): DocLine[] {
  const out: DocLine[] = [];
  for (const raw of markdown.split(/\r?\n/)) {
    const line = raw.trimEnd();
    if (line.trim() === '') continue;
    const m = /^(#{1,6})\s+(.+)$/.exec(line);
    out.push(m ? { heading: m[1].length, text: m[2] } : { heading: 0, text: line });
  }
  return out;
}

function DocumentReader({ doc, onBack }: { doc: OpenDocument; onBack: () => void }) {
  const [loaded, setLoaded] = useState<{ title: string; lines: DocLine[] } | null>(null);
  const target = useRef<HTMLHeadingElement>(null);
  const back = useRef(onBack);
  back.current = onBack;
  useEffect(() => {
    let live = true;
    appCommands.knowledge_document_get(doc.id).then(
      (answer) => {
        const a = obj(answer);
        if (live) setLoaded({ title: String(a.title ?? ''), lines: documentLines(String(a.markdown ?? '')) });
      },
      (error) => {
        if (!live) return;
        showToast('bad', errorText(error));
        back.current();
      },
    );
    return () => {
      live = false;
    };
  }, [doc.id]);
  useEffect(() => {
    target.current?.scrollIntoView?.({ block: 'start' });
  }, [loaded]);
  const wanted = lastHeading(doc.heading);
  const hit = loaded ? loaded.lines.findIndex((l) => l.heading > 0 && l.text === wanted) : -1;
  return (
    <div className="ask-reader">
      <button type="button" className="ask-link" onClick={onBack}>
        <Icon name="back" size={12} /> {t('ask.document_back')}
      </button>
      <h3>{loaded ? loaded.title : t('ask.document_loading')}</h3>
      {loaded?.lines.map((line, i) =>
        line.heading > 0 ? (
          <h4
            key={i}
            ref={i === hit ? target : undefined}
            className={`ask-reader-h${line.heading <= 2 ? ' is-big' : ''}${i === hit ? ' is-target' : ''}`}
          >
            {line.text}
          </h4>
        ) : (
          <p key={i}>{line.text}</p>
        ),
      )}
    </div>
  );
}
