import { useEffect, useRef, useState } from 'react';
import { appCommands, runWithToast, templatesCache, typesCache, useEventCache } from '../bridge';
import { useTranslation } from '../i18n';
import { Badge, Button, Card, Field, Icon, Modal, Segmented, Select, Skeleton, Toggle, confirmAction, cx } from '../kit';
import { folderTreeOrder, type Folder, type Label } from '../library/folderTree';
import { ColorPalette, paletteColor } from '../library/palette';
import { ChipField } from './ProfileCard';
import { TERM_MAX } from './profileRules';

export const BASES = ['dictation', 'note', 'meeting'] as const;
export type Base = (typeof BASES)[number];

export interface TypeInput {
  id: string | null;
  name: string;
  color: string;
  description: string;
  base: Base;
  triggers: string[];
  instruction: string;
  labelId: string | null;
  folderId: string | null;
  autoTemplateId: string | null;
}

export interface RecordingType extends TypeInput {
  id: string;
  learned: number;
  builtin: boolean;
}

const idOrNull = (v: unknown) => (v === null || v === undefined || v === '' ? null : String(v));

export function readType(row: Record<string, unknown>): RecordingType {
  const base = BASES.includes(row.base as Base) ? (row.base as Base) : 'note';
  return {
    id: String(row.id ?? ''),
    name: typeof row.name === 'string' ? row.name : '',
    color: typeof row.color === 'string' ? row.color : 'slate',
    description: typeof row.description === 'string' ? row.description : '',
    base,
    triggers: Array.isArray(row.triggers) ? row.triggers.filter((x): x is string => typeof x === 'string') : [],
    instruction: typeof row.instruction === 'string' ? row.instruction : '',
    labelId: idOrNull(row.labelId),
    folderId: idOrNull(row.folderId),
    autoTemplateId: idOrNull(row.autoTemplateId),
    learned: Number(row.learned) || 0,
    builtin: row.builtin === true,
  };
}

export const NEW_TYPE: TypeInput = {
  id: null,
  name: '',
  color: 'teal',
  description: '',
  base: 'note',
  triggers: [],
  instruction: '',
  labelId: null,
  folderId: null,
  autoTemplateId: null,
};

/** The ten keys `type_save` takes, whatever else the row carries. */
export function typeInput(t: TypeInput): TypeInput {
  const { id, name, color, description, base, triggers, instruction, labelId, folderId, autoTemplateId } = t;
  return { id, name, color, description, base, triggers, instruction, labelId, folderId, autoTemplateId };
}

/** Folder options in tree order; non-breaking spaces, since ordinary ones collapse in a select. */
export function folderOptions(folders: readonly Folder[]): { value: string; label: string }[] {
  return folderTreeOrder(folders).map(({ folder, depth }) => ({ value: folder.id, label: '\u00a0\u00a0'.repeat(depth) + folder.name }));
}

/** The typed trigger kept at save unless a chip has exactly that spelling. */
export function triggersAtSave(triggers: readonly string[], typed: string): string[] {
  const clean = typed.trim().replace(/^,+|,+$/g, '').trim();
  if (clean === '' || triggers.includes(clean)) return [...triggers];
  return [...triggers, clean];
}

export function statusKey(status: { llm: boolean; embedder: boolean }): string {
  if (!status.llm) return 'types.status_llm_missing';
  return status.embedder ? 'types.status_ready' : 'types.status_embed_missing';
}

export function RecordingTypeEditor({ type, onClose }: { type: RecordingType | null; onClose: () => void }) {
  const { t } = useTranslation();
  const [input, setInput] = useState<TypeInput>(type ? typeInput(type) : NEW_TYPE);
  const [learned, setLearned] = useState(type?.learned ?? 0);
  const [folders, setFolders] = useState<Folder[]>([]);
  const [labels, setLabels] = useState<Label[]>([]);
  const typed = useRef('');
  const templates = useEventCache(templatesCache) ?? [];
  const builtin = type?.builtin === true;

  useEffect(() => {
    void appCommands.log_ui('types.edit');
    appCommands.folders_list().then(
      (answer) => {
        const a = (answer ?? {}) as { folders?: unknown; labels?: unknown };
        setFolders(Array.isArray(a.folders) ? (a.folders as Folder[]) : []);
        setLabels(Array.isArray(a.labels) ? (a.labels as Label[]) : []);
      },
      () => undefined,
    );
  }, []);

  const set = (change: Partial<TypeInput>) => setInput((old) => ({ ...old, ...change }));
  const canSave = builtin || input.name.trim() !== '';

  const save = async () => {
    const next = { ...input, triggers: triggersAtSave(input.triggers, typed.current) };
    setInput(next);
    const answer = await runWithToast(() => appCommands.type_save(typeInput(next)).then((a) => a ?? true), 'types.saved');
    if (answer === undefined) return;
    await typesCache.refresh().catch(() => undefined);
    onClose();
  };
  const remove = async () => {
    if (!type) return;
    const ok = await confirmAction({ title: t('types.delete_title'), body: t('types.delete_body'), confirmLabel: t('types.delete'), danger: true });
    if (!ok) return;
    const answer = await runWithToast(() => appCommands.type_delete(type.id).then((a) => a ?? true), 'types.deleted');
    if (answer === undefined) return;
    void typesCache.refresh().catch(() => undefined);
    onClose();
  };
  const resetLearning = async () => {
    if (!type) return;
    const answer = await runWithToast(() => appCommands.type_learning_reset(type.id), 'types.reset_learning_done');
    if (answer === undefined) return;
    setLearned(Number((answer as { learned?: unknown } | null)?.learned) || 0);
    void typesCache.refresh().catch(() => undefined);
  };

  // A deleted folder or label, or a removed template, selects the first option.
  const folderChoices = [{ value: '', label: t('types.none_folder') }, ...folderOptions(folders)];
  const labelChoices = [{ value: '', label: t('types.none') }, ...labels.map((l) => ({ value: l.id, label: l.name }))];
  const templateChoices = [
    { value: '', label: t('types.auto_template_none') },
    ...templates.map((tpl) => ({ value: String(tpl.id), label: String(tpl.name ?? '') })),
  ];
  const known = (choices: { value: string }[], id: string | null) => (id !== null && choices.some((c) => c.value === id) ? id : '');

  return (
    <Modal
      open
      wide
      onClose={onClose}
      title={t(type ? 'types.edit_title' : 'types.new_title')}
      footer={
        <div className="type-editor-footer">
          {type && !builtin && (
            <Button variant="ghost" icon="trash" onClick={remove}>
              {t('types.delete')}
            </Button>
          )}
          <span className="type-editor-spacer" />
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" disabled={!canSave} onClick={save}>
            {t('common.save')}
          </Button>
        </div>
      }
    >
      <div className="type-editor">
        <Field label={t('types.name')}>
          <input
            className="kit-input"
            value={input.name}
            maxLength={60}
            disabled={builtin}
            placeholder={t('types.name_placeholder')}
            onChange={(e) => set({ name: e.target.value })}
          />
        </Field>
        <div className="type-editor-row">
          <span className="kit-field-label">{t('types.color')}</span>
          <div className="type-swatches">
            {ColorPalette.map((c) => (
              <button
                key={c.name}
                type="button"
                aria-label={c.name}
                aria-pressed={paletteColor(input.color).name === c.name}
                className={cx('type-swatch', paletteColor(input.color).name === c.name && 'type-swatch-on')}
                style={{ background: c.dot }}
                onClick={() => set({ color: c.name })}
              />
            ))}
          </div>
        </div>
        <div className="type-editor-row">
          <span className="kit-field-label">{t('types.base')}</span>
          <Segmented
            label={t('types.base')}
            value={input.base}
            options={BASES.map((b) => ({ value: b, label: t(`category.${b}`), disabled: builtin && b !== input.base }))}
            onChange={(b) => set({ base: b })}
          />
          <span className="kit-field-hint">{t('types.base_hint')}</span>
        </div>
        <Field label={t('types.description_label')}>
          <textarea
            className="kit-input"
            rows={3}
            maxLength={500}
            value={input.description}
            placeholder={t('types.description_placeholder')}
            onChange={(e) => set({ description: e.target.value })}
          />
        </Field>
        <div className="type-editor-row">
          <span className="kit-field-label">{t('types.triggers')}</span>
          <ChipField
            label={t('types.triggers')}
            chips={input.triggers}
            unique
            maxLength={TERM_MAX}
            placeholder={t('types.triggers_placeholder')}
            onChange={(triggers) => set({ triggers })}
            onPending={(text) => (typed.current = text)}
          />
          <span className="kit-field-hint">{t('types.triggers_hint')}</span>
        </div>
        <Field label={t('types.instruction')}>
          <textarea
            className="kit-input"
            rows={3}
            maxLength={2000}
            value={input.instruction}
            placeholder={t('types.instruction_placeholder')}
            onChange={(e) => set({ instruction: e.target.value })}
          />
        </Field>
        <label className="settings-row">
          <span className="settings-row-label">{t('types.label')}</span>
          <Select label={t('types.label')} value={known(labelChoices, input.labelId)} options={labelChoices} onChange={(v) => set({ labelId: v === '' ? null : v })} />
        </label>
        <label className="settings-row">
          <span className="settings-row-label">{t('types.folder')}</span>
          <Select label={t('types.folder')} value={known(folderChoices, input.folderId)} options={folderChoices} onChange={(v) => set({ folderId: v === '' ? null : v })} />
        </label>
        <label className="settings-row">
          <span className="settings-row-label">{t('types.auto_template')}</span>
          <Select
            label={t('types.auto_template')}
            value={known(templateChoices, input.autoTemplateId)}
            options={templateChoices}
            onChange={(v) => set({ autoTemplateId: v === '' ? null : v })}
          />
        </label>
        {type && (
          <div className="type-editor-learned">
            <span className="kit-muted">{learned > 0 ? t('types.learned', { count: learned }) : t('types.learned_none')}</span>
            {learned > 0 && (
              <Button variant="ghost" onClick={resetLearning}>
                {t('types.reset_learning')}
              </Button>
            )}
          </div>
        )}
      </div>
    </Modal>
  );
}

export function RecordingTypesCard({ enabled, onToggle }: { enabled: boolean; onToggle: (value: boolean) => void }) {
  const { t } = useTranslation();
  const rows = useEventCache(typesCache);
  const [status, setStatus] = useState<{ llm: boolean; embedder: boolean } | null>(null);
  const [editing, setEditing] = useState<RecordingType | 'new' | null>(null);

  useEffect(() => {
    let alive = true;
    appCommands.types_status().then(
      (answer) => {
        const a = answer as { llm?: unknown; embedder?: unknown } | null;
        if (alive && a && typeof a === 'object') setStatus({ llm: a.llm === true, embedder: a.embedder === true });
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  const types = rows?.map(readType);
  return (
    <Card
      title={t('types.title')}
      description={t('types.description')}
      actions={
        <Button icon="sparkle" onClick={() => setEditing('new')}>
          {t('types.add')}
        </Button>
      }
    >
      <Toggle
        checked={enabled}
        label={t('types.detect')}
        description={t('types.detect_hint')}
        onChange={(v) => {
          void appCommands.log_ui('types.toggle');
          onToggle(v);
        }}
      />
      {enabled && status && (
        <p className={cx('types-status', !status.llm && 'types-status-warn')} data-status={statusKey(status)}>
          {t(statusKey(status))}
        </p>
      )}
      {types === undefined ? (
        <Skeleton className="types-skeleton" />
      ) : (
        <ul className="types-list">
          {types.map((ty) => (
            <li key={ty.id}>
              <button type="button" className="type-row" data-type={ty.id} onClick={() => setEditing(ty)}>
                <span className="type-dot" style={{ background: paletteColor(ty.color).dot }} aria-hidden="true" />
                <span className="type-text">
                  <span className="type-name">{ty.name}</span>
                  <span className="type-line kit-muted">
                    {t('types.base_of', { base: t(`category.${ty.base}`) })}
                    {ty.learned > 0 && ` · ${t('types.learned', { count: ty.learned })}`}
                  </span>
                </span>
                {ty.builtin && <Badge>{t('types.builtin')}</Badge>}
                <Icon name="pencil" size={14} />
              </button>
            </li>
          ))}
        </ul>
      )}
      {editing !== null && <RecordingTypeEditor type={editing === 'new' ? null : editing} onClose={() => setEditing(null)} />}
    </Card>
  );
}
