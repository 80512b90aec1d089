// The documents and duplicates tabs of the knowledge view, and the preview.
import { useCallback, useEffect, useRef, useState } from 'react';
import { appCommands, invokeShell, listenEvent } from '../bridge';
import { runWithToast } from '../bridge/runWithToast';
import { errorText } from '../bridge/errors';
import { formatByteSize, formatNumber, formatWhen } from '../i18n/format';
import { confirmAction } from '../kit/dialogs';
import { Icon } from '../kit/icons';
import { Button } from '../kit/controls';
import { Modal } from '../kit/Modal';
import { Badge, Skeleton } from '../kit/status';
import { pickedPaths, useFileDrop } from '../overview/fileIntake';
import { MarkupText } from '../recording/MarkupText';
import { showToast } from '../toast';
import { t } from '../texts';
import {
  DOCUMENT_EXTENSIONS,
  acceptedDocumentPaths,
  diffTexts,
  linkedFolderRoots,
  markdownBlocks,
  similarityPercent,
  type DiffPiece,
} from './documents';
import { runReportedOk, readSourceState, type SourceState } from './store';
import { SourceStateChip } from './SourceStateChip';
import { DOCUMENT_ROW_ESTIMATE, VirtualRows } from './VirtualRows';

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});
const list = (v: unknown, key: string): unknown[] => (Array.isArray(v) ? v : Array.isArray(obj(v)[key]) ? (obj(v)[key] as unknown[]) : []);

export interface DocumentItem {
  id: string;
  title: string;
  path: string | null;
  linked: boolean;
  sizeBytes: number;
  updatedMs: number;
  state: SourceState | null;
}

function readDocuments(answer: unknown): DocumentItem[] {
  return list(answer, 'documents')
    .map((v) => {
      const d = obj(v);
      return {
        id: String(d.id ?? ''),
        title: String(d.title ?? ''),
        path: typeof d.path === 'string' ? d.path : null,
        linked: d.linked === true,
        sizeBytes: Number(d.sizeBytes) || 0,
        updatedMs: Number(d.updatedMs) || 0,
        state: readSourceState(d.state),
      };
    })
    .sort((a, b) => b.updatedMs - a.updatedMs);
}

export async function importDocuments(paths: readonly string[]): Promise<void> {
  const kept = acceptedDocumentPaths(paths);
  if (kept.length === 0) return;
  void appCommands.log_ui('brain.document_import');
  showToast('neutral', t('brain.documents.adding'));
  await runWithToast(() => appCommands.knowledge_import(kept));
}

function useReloading(load: () => void) {
  useEffect(() => {
    load();
    const end = listenEvent('knowledge-changed', load);
    return () => void end.then((f) => f(), () => undefined);
  }, [load]);
}

export function DocumentsTab({ onOpenDocument }: { onOpenDocument: (id: string, heading: string | null) => void }) {
  const [docs, setDocs] = useState<DocumentItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const load = useCallback(() => {
    appCommands.knowledge_documents().then(
      (answer) => {
        setError(null);
        setDocs(readDocuments(answer));
      },
      (e) => setError(errorText(e)),
    );
  }, []);
  useReloading(load);
  useFileDrop(setDragging, (paths) => void importDocuments(paths).then(load), []);

  const add = async () => {
    const answer = await invokeShell('dialog.open', {
      title: t('brain.documents.add'),
      multiple: true,
      filters: [{ name: t('brain.documents.file_type'), extensions: DOCUMENT_EXTENSIONS }],
    }).catch(() => null);
    await importDocuments(pickedPaths(answer));
    load();
  };
  const link = async () => {
    const folder = await invokeShell<unknown>('dialog.open', { title: t('brain.documents.link'), directory: true, multiple: false }).catch(
      () => null,
    );
    const path = pickedPaths(folder)[0];
    if (!path) return;
    const name = path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || path;
    const ok = await confirmAction({
      title: t('brain.documents.link_title', { name }),
      body: t('brain.documents.link_body', { path }),
      confirmLabel: t('brain.documents.link_confirm'),
    });
    if (!ok) return;
    void appCommands.log_ui('brain.folder_link');
    if (await runReportedOk(() => appCommands.knowledge_link_folder(path), 'brain.documents.linked_done')) load();
  };
  const unlink = async (root: string) => {
    const ok = await confirmAction({
      title: t('brain.documents.unlink_title'),
      body: t('brain.documents.unlink_body'),
      confirmLabel: t('brain.documents.unlink'),
    });
    if (!ok) return;
    void appCommands.log_ui('brain.folder_unlink');
    if (await runReportedOk(() => appCommands.knowledge_unlink_folder(root), 'brain.documents.unlinked')) load();
  };

  const roots = linkedFolderRoots(docs ?? []);
  const titles = new Map((docs ?? []).map((d) => [d.id, d.title]));
  return (
    <div className="brain-docs">
      <div className="brain-docs-head">
        <div>
          <p>{t('brain.documents.body')}</p>
          <p className="brain-muted">{t('brain.documents.limits')}</p>
        </div>
        <Button variant="primary" icon="upload" onClick={add}>
          {t('brain.documents.add')}
        </Button>
        <Button icon="link" onClick={link}>
          {t('brain.documents.link')}
        </Button>
      </div>
      <div className={`brain-drop${dragging ? ' is-active' : ''}`}>
        <Icon name="upload" size={16} /> {dragging ? t('brain.documents.drop_active') : t('brain.documents.drop')}
      </div>
      {roots.length > 0 && (
        <div className="brain-roots">
          <h3 className="brain-muted">{t('brain.documents.linked_folders')}</h3>
          {roots.map((root) => (
            <span key={root} className="brain-root-chip">
              <Icon name="link" size={12} />
              <code title={root}>{root.length > 48 ? `…${root.slice(-47)}` : root}</code>
              <button type="button" className="ask-link" onClick={() => void unlink(root)}>
                {t('brain.documents.unlink')}
              </button>
            </span>
          ))}
        </div>
      )}
      {error !== null ? (
        <p className="brain-error">{error}</p>
      ) : docs === null ? (
        <div>
          <Skeleton />
          <Skeleton />
        </div>
      ) : docs.length === 0 ? (
        <div className="brain-empty">
          <Icon name="doc" size={24} />
          <h3>{t('brain.documents.empty_title')}</h3>
          <p>{t('brain.documents.empty_body')}</p>
        </div>
      ) : (
        <VirtualRows
          className="brain-rows"
          items={docs}
          rowKey={(d) => d.id}
          estimate={DOCUMENT_ROW_ESTIMATE}
          measured
          renderRow={(d) => (
            <div className="brain-doc-row">
              <button type="button" className="brain-doc-open" title={t('brain.documents.preview')} onClick={() => onOpenDocument(d.id, null)}>
                <span className="brain-kind-tile brain-mint">
                  <Icon name="doc" size={16} />
                </span>
                <span className="brain-row-text">
                  <span className="brain-row-label">{d.title}</span>
                  <span className="brain-muted">
                    <Icon name={d.linked ? 'link' : 'lock'} size={11} />{' '}
                    {d.linked ? (d.path ?? t('brain.documents.linked')) : t('brain.documents.copy')} · {formatByteSize(d.sizeBytes)} ·{' '}
                    {formatWhen(d.updatedMs, { time: false })}
                  </span>
                </span>
              </button>
              {d.state && (
                <SourceStateChip
                  state={d.state}
                  baseTitle={d.state.duplicateOf ? titles.get(d.state.duplicateOf) : undefined}
                  onChanged={load}
                />
              )}
            </div>
          )}
        />
      )}
    </div>
  );
}

export function DocumentPreviewDialog({
  target,
  onClose,
}: {
  target: { id: string; heading: string | null } | null;
  onClose: () => void;
}) {
  const [doc, setDoc] = useState<{ title: string; markdown: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    setDoc(null);
    setError(null);
    if (!target) return;
    let live = true;
    appCommands.knowledge_document_get(target.id).then(
      (answer) => live && setDoc({ title: String(obj(answer).title ?? ''), markdown: String(obj(answer).markdown ?? '') }),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [target]);
  const blocks = doc ? markdownBlocks(doc.markdown) : [];
  const hit = target?.heading ? blocks.findIndex((b) => b.heading > 0 && b.text === target.heading) : -1;
  useEffect(() => {
    if (hit < 0) return;
    body.current?.querySelector<HTMLElement>('[data-target]')?.scrollIntoView?.({ block: 'start' });
  }, [hit, doc]);
  return (
    <Modal open={target !== null} onClose={onClose} wide title={doc?.title ?? t('brain.documents.preview')} footer={<Button onClick={onClose}>{t('common.close')}</Button>}>
      <div className="brain-preview" ref={body}>
        {error !== null ? (
          <p className="brain-error">{error}</p>
        ) : !doc ? (
          <>
            <Skeleton />
            <Skeleton />
            <Skeleton />
          </>
        ) : (
          blocks.map((b, i) =>
            b.heading > 0 ? (
              <h3
                key={i}
                data-heading={b.text}
                data-target={i === hit ? '' : undefined}
                className={`brain-preview-h level-${Math.min(b.heading, 3)}${i === hit ? ' is-target' : ''}`}
              >
                {b.text}
              </h3>
            ) : (
              <div key={i} className="brain-preview-text">
                <MarkupText text={b.text} />
              </div>
            ),
          )
        )}
      </div>
    </Modal>
  );
}

interface DuplicateGroup {
  baseId: string;
  copies: { id: string; identical: boolean; similarity: number }[];
}

type Decision = 'include' | 'make-base' | 'delete';

export function DuplicatesTab({
  onOpenEntry,
  onOpenDocument,
}: {
  onOpenEntry: (id: string, seek: number | null) => void;
  onOpenDocument: (id: string, heading: string | null) => void;
}) {
  const [groups, setGroups] = useState<DuplicateGroup[] | null>(null);
  const [titles, setTitles] = useState(new Map<string, { title: string; document: boolean }>());
  const [error, setError] = useState<string | null>(null);
  const [why, setWhy] = useState<{ baseId: string; copy: DuplicateGroup['copies'][number] } | null>(null);

  const load = useCallback(() => {
    Promise.all([appCommands.knowledge_duplicates(), appCommands.knowledge_documents(), appCommands.vorgaenge_list()]).then(
      ([dups, docs, recordings]) => {
        const map = new Map<string, { title: string; document: boolean }>();
        for (const r of list(recordings, 'items')) map.set(String(obj(r).id ?? ''), { title: String(obj(r).title ?? ''), document: false });
        for (const d of readDocuments(docs)) map.set(d.id, { title: d.title, document: true });
        setTitles(map);
        setError(null);
        setGroups(
          list(dups, 'groups').map((g) => ({
            baseId: String(obj(g).baseId ?? ''),
            copies: list(obj(g).copies, 'copies').map((c) => ({
              id: String(obj(c).id ?? ''),
              identical: obj(c).identical === true,
              similarity: Number(obj(c).similarity) || 0,
            })),
          })),
        );
      },
      (e) => setError(errorText(e)),
    );
  }, []);
  useReloading(load);

  const titleOf = (id: string) => titles.get(id)?.title || t('brain.duplicates.untitled');
  const open = (id: string) => (titles.get(id)?.document ? onOpenDocument(id, null) : onOpenEntry(id, null));
  const decide = async (id: string, action: Decision) => {
    if (action === 'delete') {
      const ok = await confirmAction({
        title: t('brain.duplicates.delete_title', { title: titleOf(id) }),
        body: t('brain.duplicates.delete_body'),
        confirmLabel: t('brain.duplicates.delete'),
        danger: true,
      });
      if (!ok) return;
    }
    void appCommands.log_ui('brain.duplicate_resolve');
    if (await runReportedOk(() => appCommands.knowledge_duplicate_resolve(id, action), 'brain.duplicates.done')) {
      setWhy(null);
      load();
    }
  };

  if (error !== null) return <p className="brain-error">{error}</p>;
  if (groups === null)
    return (
      <div className="brain-docs">
        <Skeleton className="brain-skeleton-block" />
        <Skeleton className="brain-skeleton-block" />
      </div>
    );
  return (
    <div className="brain-docs">
      <p>{t('brain.duplicates.body')}</p>
      {groups.length === 0 ? (
        <div className="brain-empty">
          <Icon name="copy" size={24} />
          <h3>{t('brain.duplicates.empty_title')}</h3>
          <p>{t('brain.duplicates.empty_body')}</p>
        </div>
      ) : (
        groups.map((g) => (
          <section key={g.baseId} className="brain-card brain-dup-group">
            <header>
              <Badge tone="ok" icon="check">
                {t('brain.duplicates.base')}
              </Badge>{' '}
              <button type="button" className="ask-link" onClick={() => open(g.baseId)}>
                {titleOf(g.baseId)}
              </button>
            </header>
            {g.copies.map((c) => (
              <div key={c.id} className="brain-dup-row" data-id={c.id}>
                <Icon name="copy" size={14} />
                <button type="button" className="ask-link" onClick={() => open(c.id)}>
                  {titleOf(c.id)}
                </button>
                <Badge tone="warn">
                  {c.identical ? t('brain.duplicates.identical') : t('brain.duplicates.similar', { percent: formatNumber(similarityPercent(c.similarity)) })}
                </Badge>
                <Button variant="ghost" icon="info" onClick={() => setWhy({ baseId: g.baseId, copy: c })}>
                  {t('brain.duplicates.why')}
                </Button>
                <Button variant="ghost" onClick={() => decide(c.id, 'include')}>
                  {t('brain.duplicates.include')}
                </Button>
                <Button variant="ghost" onClick={() => decide(c.id, 'make-base')}>
                  {t('brain.duplicates.make_base')}
                </Button>
                <button type="button" className="brain-close" aria-label={t('brain.duplicates.delete')} title={t('brain.duplicates.delete')} onClick={() => void decide(c.id, 'delete')}>
                  <Icon name="trash" size={14} />
                </button>
              </div>
            ))}
          </section>
        ))
      )}
      {why && (
        <DuplicateDiffDialog
          baseId={why.baseId}
          copy={why.copy}
          titleOf={titleOf}
          onDecide={(action) => decide(why.copy.id, action)}
          onClose={() => setWhy(null)}
        />
      )}
    </div>
  );
}

function DiffPane({ parts, tone }: { parts: DiffPiece[] | null; tone: 'bad' | 'ok' }) {
  if (!parts)
    return (
      <div className="brain-diff-pane">
        <Skeleton />
        <Skeleton />
      </div>
    );
  return (
    <div className="brain-diff-pane">
      {parts.map((p, i) =>
        p.differs ? (
          <mark key={i} className={`brain-diff-${tone}`}>
            {p.text}
          </mark>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </div>
  );
}

function DuplicateDiffDialog({
  baseId,
  copy,
  titleOf,
  onDecide,
  onClose,
}: {
  baseId: string;
  copy: DuplicateGroup['copies'][number];
  titleOf: (id: string) => string;
  onDecide: (action: Decision) => Promise<void>;
  onClose: () => void;
}) {
  const [diff, setDiff] = useState<{ a: DiffPiece[]; b: DiffPiece[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    appCommands.knowledge_duplicate_diff(baseId, copy.id).then(
      (answer) => live && setDiff(diffTexts(String(obj(answer).a ?? ''), String(obj(answer).b ?? ''))),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [baseId, copy.id]);
  return (
    <Modal
      open
      wide
      onClose={onClose}
      title={t('brain.duplicates.why_title')}
      footer={
        <>
          <Button variant="ghost" icon="trash" onClick={() => onDecide('delete')}>
            {t('brain.duplicates.delete')}
          </Button>
          <Button onClick={() => onDecide('make-base')}>{t('brain.duplicates.make_base')}</Button>
          <Button variant="primary" onClick={() => onDecide('include')}>
            {t('brain.duplicates.include')}
          </Button>
        </>
      }
    >
      <p>
        {copy.identical
          ? t('brain.duplicates.reason_identical')
          : `${t('brain.duplicates.reason_similar', { percent: formatNumber(similarityPercent(copy.similarity)) })} ${t('brain.duplicates.diff_legend')}`}
      </p>
      {error !== null && <p className="brain-error">{error}</p>}
      <div className="brain-diff">
        <div>
          <Badge tone="ok">{t('brain.duplicates.base')}</Badge> {titleOf(baseId)}
          <DiffPane parts={diff?.a ?? null} tone="bad" />
        </div>
        <div>
          <Badge tone="warn">{t('brain.duplicates.copy')}</Badge> {titleOf(copy.id)}
          <DiffPane parts={diff?.b ?? null} tone="ok" />
        </div>
      </div>
    </Modal>
  );
}
