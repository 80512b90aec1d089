import { useEffect, useRef, useState } from 'react';
import { appCommands, runWithToast, templatesCache } from '../bridge';
import { Button, confirmAction, Disclosure, Field, Modal, Skeleton, Toggle } from '../kit';
import { t } from '../texts';
import {
  INSTRUCTION_MAX,
  insertAtCaret,
  PLACEHOLDERS,
  PREVIEW_DELAY_MS,
  TEMPLATE_NAME_MAX,
  unknownPlaceholders,
  type Template,
} from './templates';

export interface TemplateForm {
  id: string | null;
  name: string;
  instruction: string;
  markdown: boolean;
  sign: boolean;
  visible: boolean;
}

export const NEW_TEMPLATE: TemplateForm = { id: null, name: '', instruction: '', markdown: true, sign: false, visible: true };

export function formOf(template: Template | null): TemplateForm {
  if (!template) return { ...NEW_TEMPLATE };
  const { id, name, instruction, markdown, sign, visible } = template;
  return { id, name, instruction, markdown, sign, visible };
}

/** Whether the form may be saved: a name unless built in, and an instruction. */
export function canSave(form: TemplateForm, builtin: boolean): boolean {
  return (builtin || form.name.trim() !== '') && form.instruction.trim() !== '';
}

export interface TemplateEditorProps {
  template: Template | null;
  onClose: () => void;
  onSaved?: (saved: Template) => void;
}

function Preview({ form }: { form: TemplateForm }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    const timer = setTimeout(() => {
      appCommands.template_preview(form.id ?? '', form).then(
        (answer) => {
          if (alive) setText(typeof answer === 'string' ? answer : null);
        },
        () => {
          if (alive) setText(null);
        },
      );
    }, PREVIEW_DELAY_MS);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [form]);
  return (
    <div className="template-preview">
      <p className="kit-muted">{t('templates.preview_hint')}</p>
      {text === null ? <Skeleton /> : <pre className="template-preview-text selectable">{text}</pre>}
    </div>
  );
}

export function TemplateEditor({ template, onClose, onSaved }: TemplateEditorProps) {
  const [form, setForm] = useState<TemplateForm>(() => formOf(template));
  const [previewOpen, setPreviewOpen] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const builtin = !!template?.builtin;

  useEffect(() => {
    void appCommands.log_ui('templates.edit');
  }, []);

  const change = (patch: Partial<TemplateForm>) => setForm((old) => ({ ...old, ...patch }));
  const insert = (name: string) => {
    const el = field.current;
    const { text, caret } = insertAtCaret(
      form.instruction,
      `{${name}}`,
      el ? el.selectionStart : null,
      el ? el.selectionEnd : null,
    );
    change({ instruction: text });
    requestAnimationFrame(() => {
      const now = field.current;
      if (!now) return;
      now.focus();
      now.setSelectionRange(caret, caret);
    });
  };
  const unknown = unknownPlaceholders(form.instruction);

  const save = async () => {
    const saved = await runWithToast(() => appCommands.template_save(form), 'templates.saved');
    if (saved === undefined) return;
    await templatesCache.refresh();
    onSaved?.(saved as Template);
    onClose();
  };
  const reset = async () => {
    if (!template) return;
    const answer = await runWithToast(() => appCommands.template_reset(template.id), 'templates.reset_done');
    if (answer === undefined) return;
    setForm(formOf(answer as Template));
    void templatesCache.refresh();
  };
  const remove = async () => {
    if (!template) return;
    const sure = await confirmAction({
      title: t('templates.delete_title'),
      body: t('templates.delete_body'),
      confirmLabel: t('templates.delete'),
      danger: true,
    });
    if (!sure) return;
    const done = await runWithToast(async () => {
      await appCommands.template_delete(template.id);
      return true;
    }, 'templates.deleted');
    if (!done) return;
    void templatesCache.refresh();
    onClose();
  };

  return (
    <Modal
      open
      onClose={onClose}
      title={t(template ? 'templates.edit_title' : 'templates.new_title')}
      footer={
        <div className="template-editor-footer">
          <span>
            {template && builtin && (
              <Button variant="ghost" icon="refresh" onClick={reset}>
                {t('templates.reset')}
              </Button>
            )}
            {template && !builtin && (
              <Button variant="ghost" icon="trash" onClick={remove}>
                {t('templates.delete')}
              </Button>
            )}
          </span>
          <span className="template-editor-buttons">
            <Button onClick={onClose}>{t('common.cancel')}</Button>
            <Button variant="primary" disabled={!canSave(form, builtin)} onClick={save}>
              {t('common.save')}
            </Button>
          </span>
        </div>
      }
    >
      <div className="template-editor">
        <Field label={t('templates.name')}>
          <input
            className="kit-input template-name"
            value={form.name}
            maxLength={TEMPLATE_NAME_MAX}
            placeholder={t('templates.name_placeholder')}
            disabled={builtin}
            onChange={(e) => change({ name: e.target.value })}
          />
        </Field>
        <Field
          label={t('templates.instruction')}
          hint={t('templates.chars', { count: form.instruction.length, max: INSTRUCTION_MAX })}
        >
          <textarea
            ref={field}
            className="kit-input template-instruction"
            rows={6}
            maxLength={INSTRUCTION_MAX}
            placeholder={t('templates.instruction_placeholder')}
            value={form.instruction}
            onChange={(e) => change({ instruction: e.target.value })}
          />
        </Field>
        <div className="template-chips">
          <span className="kit-muted">{t('templates.placeholders')}</span>
          {PLACEHOLDERS.map((p) => {
            const name = t(`templates.placeholder.${p.key}`);
            return (
              <button key={p.key} type="button" className="template-chip" onClick={() => insert(name)}>
                {`{${name}}`}
              </button>
            );
          })}
        </div>
        {unknown.length > 0 && (
          <p className="template-unknown">{t('templates.unknown', { list: unknown.map((u) => `{${u}}`).join(', ') })}</p>
        )}
        <Toggle checked={form.markdown} onChange={(v) => change({ markdown: v })} label={t('templates.markdown')} description={t('templates.markdown_hint')} />
        <Toggle checked={form.sign} onChange={(v) => change({ sign: v })} label={t('templates.sign')} description={t('templates.sign_hint')} />
        <Toggle checked={form.visible} onChange={(v) => change({ visible: v })} label={t('templates.visible')} />
        <div
          onClickCapture={(e) => {
            if ((e.target as HTMLElement).closest('.kit-disclosure-toggle')) {
              void appCommands.log_ui('templates.preview');
              setPreviewOpen((o) => !o);
            }
          }}
        >
          <Disclosure label={t('templates.preview')}>{previewOpen && <Preview form={form} />}</Disclosure>
        </div>
      </div>
    </Modal>
  );
}
