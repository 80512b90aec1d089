import { useState } from 'react';
import { appCommands, errorText, runWithToast, templatesCache, useEventCache } from '../bridge';
import { showLanguageModelError } from '../models/missingModel';
import { AiPlaceholder, AiText, Badge, Button, Card, Select } from '../kit';
import { t } from '../texts';
import { MarkupText } from './MarkupText';
import { TemplateEditor } from './TemplateEditor';
import { rewriteChoices, type Template } from './templates';
import type { Vorgang } from './vorgang';

export type ExportFormat = 'docx' | 'eml' | 'txt';

export interface RewritePanelProps {
  vorgang: Vorgang;
  streamed: string;
  onChanged: (next: Vorgang) => void;
  onExport: (format: ExportFormat, text: string, generated: boolean, suffix?: string) => unknown;
  onError: (text: string) => void;
}

const ADD = '\u0000add';
const KNOWN_FORMATS = ['email', 'work-instruction', 'letter', 'memo', 'bullets'];

export function formatText(format: string): string {
  return KNOWN_FORMATS.includes(format) ? t(`format.${format}`) : format;
}

export function RewritePanel({ vorgang, streamed, onChanged, onExport, onError }: RewritePanelProps) {
  const templates = useEventCache(templatesCache) as Template[] | undefined;
  const [chosen, setChosen] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [editorOpen, setEditorOpen] = useState(false);
  const choices = rewriteChoices(templates, vorgang.refined ?? [], chosen, formatText, t('templates.removed_suffix'));
  const { selected, version, template, name } = choices;

  const create = async (): Promise<void> => {
    if (!selected) return;
    setRunning(true);
    try {
      const next = await appCommands.vorgang_refine(vorgang.id, selected);
      if (next && typeof next === 'object') onChanged(next as Vorgang);
    } catch (error) {
      const text = errorText(error);
      onError(text);
      void showLanguageModelError(error, () => void create());
    } finally {
      setRunning(false);
    }
  };

  let body;
  // Tokens arriving mean a rewrite runs, also one started before this panel showed.
  if (running || streamed !== '') {
    body = streamed === '' ? <AiPlaceholder label={t('entry.refined_working')} /> : <AiText working text={streamed} />;
  } else if (!version) {
    body = (
      <div className="rewrite-empty">
        <p className="kit-muted">{t('entry.refined_none')}</p>
        <Button variant="primary" icon="sparkle" disabled={!template} onClick={create}>
          {t('entry.refined_create', { format: name })}
        </Button>
      </div>
    );
  } else {
    body = (
      <div className="rewrite-version">
        <div className="rewrite-actions">
          <Badge tone="brand" icon="sparkle">
            {t('common.ai_generated')}
          </Badge>
          <Button icon="copy" onClick={() => runWithToast(() => appCommands.copy_text(version.text, true), 'common.copied')}>
            {t('entry.copy')}
          </Button>
          <Button icon="doc" onClick={() => onExport('docx', version.text, true)}>
            Word
          </Button>
          <Button icon="mail" onClick={() => onExport('eml', version.text, true)}>
            {t('entry.email')}
          </Button>
          <Button variant="ghost" icon="refresh" disabled={!template} onClick={create}>
            {t('entry.again')}
          </Button>
        </div>
        <div className="rewrite-text">
          <MarkupText text={version.text} />
        </div>
      </div>
    );
  }

  return (
    <Card
      title={t('entry.refined_title')}
      actions={
        <Select
          label={t('templates.choose')}
          value={selected ?? ''}
          options={[...choices.options, { value: ADD, label: t('templates.add_menu') }]}
          onChange={(value) => {
            if (value === ADD) setEditorOpen(true);
            else setChosen(value);
          }}
        />
      }
    >
      {body}
      {editorOpen && (
        <TemplateEditor
          template={null}
          onClose={() => setEditorOpen(false)}
          onSaved={(saved) => {
            if (saved?.id) setChosen(saved.id);
          }}
        />
      )}
    </Card>
  );
}
