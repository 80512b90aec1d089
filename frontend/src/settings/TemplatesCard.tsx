import { useState } from 'react';
import { appCommands, runWithToast, templatesCache, useEventCache } from '../bridge';
import { Badge, Button, Card, Icon, Skeleton, Toggle } from '../kit';
import { TemplateEditor } from '../recording/TemplateEditor';
import { movedIds, type Template } from '../recording/templates';
import { t } from '../texts';

/** The settings card of the rewrite templates: order, visibility and the editor. */
export function TemplatesCard() {
  const templates = useEventCache(templatesCache) as Template[] | undefined;
  // undefined: closed; null: a new template.
  const [editing, setEditing] = useState<Template | null | undefined>(undefined);

  const move = async (index: number, delta: -1 | 1) => {
    if (!templates) return;
    const ids = movedIds(templates.map((tpl) => tpl.id), index, delta);
    if (!ids) return;
    const answer = await runWithToast(() => appCommands.templates_order(ids));
    if (Array.isArray(answer)) templatesCache.set(answer as Record<string, unknown>[]);
  };
  const setVisible = async (tpl: Template, visible: boolean) => {
    void appCommands.log_ui('templates.visible');
    const { id, name, instruction, markdown, sign } = tpl;
    const saved = await runWithToast(() => appCommands.template_save({ id, name, instruction, markdown, sign, visible }));
    if (saved !== undefined) void templatesCache.refresh();
  };

  return (
    <Card
      id="settings-templates"
      className="templates-card"
      title={t('templates.title')}
      description={t('templates.description')}
      actions={
        <Button icon="sparkle" onClick={() => setEditing(null)}>
          {t('templates.add')}
        </Button>
      }
    >
      {!templates ? (
        <Skeleton />
      ) : (
        <ul className="templates-list">
          {templates.map((tpl, i) => (
            <li key={tpl.id} className="templates-row" data-template-id={tpl.id}>
              <span className="templates-moves">
                <button type="button" className="templates-move" aria-label={t('templates.up')} disabled={i === 0} onClick={() => void move(i, -1)}>
                  <Icon name="chevron-down" size={14} className="templates-up" />
                </button>
                <button
                  type="button"
                  className="templates-move"
                  aria-label={t('templates.down')}
                  disabled={i === templates.length - 1}
                  onClick={() => void move(i, 1)}
                >
                  <Icon name="chevron-down" size={14} />
                </button>
              </span>
              <button type="button" className="templates-open" onClick={() => setEditing(tpl)}>
                <span className={tpl.visible ? 'templates-name' : 'templates-name kit-muted'}>{tpl.name}</span>
                <span className="templates-instruction kit-muted" title={tpl.instruction}>
                  {tpl.instruction}
                </span>
              </button>
              {tpl.builtin && (
                <Badge tone={tpl.customized ? 'brand' : 'neutral'}>{t(tpl.customized ? 'templates.customized' : 'templates.builtin')}</Badge>
              )}
              <span className="templates-visible" aria-label={t('templates.visible')}>
                <Toggle checked={tpl.visible} onChange={(v) => void setVisible(tpl, v)} label={t('templates.visible')} />
              </span>
              <Button variant="ghost" icon="pencil" aria-label={t('templates.edit')} onClick={() => setEditing(tpl)} />
            </li>
          ))}
        </ul>
      )}
      {editing !== undefined && <TemplateEditor template={editing} onClose={() => setEditing(undefined)} />}
    </Card>
  );
}
