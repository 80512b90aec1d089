import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { appCommands, errorText, runWithToast } from '../bridge';
import { useTranslation } from '../i18n';
import { Badge, Button, Modal, ProgressBar, TrafficLight, cx } from '../kit';
import { clearModelFailure, type ModelFailure } from './failures';
import {
  capitalised,
  comparisonText,
  durationText,
  friendlyModelName,
  phaseText,
  progressFraction,
  reasonText,
  removalText,
  sizeGb,
  type ModelRow,
  type Progress,
} from './modelText';

export const MENU_WIDTH = 200;
const MENU_EDGE = 8;

/** Where the card menu opens: at the pointer, or under the button's right end. */
export function menuPlace(
  at: { kind: 'pointer'; x: number; y: number } | { kind: 'button'; right: number; bottom: number },
): { left: number; top: number } {
  if (at.kind === 'pointer') return { left: Math.max(MENU_EDGE, at.x), top: at.y };
  return { left: Math.max(MENU_EDGE, at.right - MENU_WIDTH), top: at.bottom + 4 };
}

/** The roles an installed model can be chosen for and does not serve yet. */
export function rolesToOffer(row: ModelRow): string[] {
  if (!row.installed) return [];
  const roles = row.model.task === 'asr' ? ['asr'] : row.model.task === 'llm' ? ['llm-fast', 'llm-quality'] : [];
  return roles.filter((role) => !row.activeRoles.includes(role));
}

/** Starts an install again; its outcome comes as events, so no toast says it started. */
export async function installModel(id: string): Promise<boolean> {
  clearModelFailure(id);
  return (await runWithToast(() => appCommands.model_install(id).then(() => true))) === true;
}

export function inProgress(row: ModelRow, progress: Progress | undefined): boolean {
  return row.downloading || (progress !== undefined && progress.phase !== 'done');
}

interface ModelCardProps {
  row: ModelRow;
  progress: Progress | undefined;
  failure?: ModelFailure;
  recommendedOfTask: ModelRow | undefined;
  onChanged: () => void;
}

function CardMenu({
  place,
  installed,
  roles,
  onClose,
  onDetails,
  onUse,
  onRemove,
}: {
  place: { left: number; top: number };
  installed: boolean;
  roles: string[];
  onClose: () => void;
  onDetails: () => void;
  onUse: (role: string) => void;
  onRemove: () => void;
}) {
  const { t } = useTranslation();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const press = (event: PointerEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) onClose();
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    document.addEventListener('pointerdown', press, true);
    document.addEventListener('keydown', key, true);
    ref.current?.querySelector('button')?.focus();
    return () => {
      document.removeEventListener('pointerdown', press, true);
      document.removeEventListener('keydown', key, true);
    };
  }, [onClose]);
  const choose = (run: () => void) => () => {
    onClose();
    run();
  };
  // On the page's body: a fixed place is then always the window's.
  return createPortal(
    <div ref={ref} className="model-menu" role="menu" style={{ left: place.left, top: place.top, minWidth: MENU_WIDTH }}>
      <button type="button" role="menuitem" className="model-menu-item" onClick={choose(onDetails)}>
        {t('models2.menu_details')}
      </button>
      {roles.map((role) => (
        <button key={role} type="button" role="menuitem" className="model-menu-item" data-role={role} onClick={choose(() => onUse(role))}>
          {t(`models2.use_for.${role}`)}
        </button>
      ))}
      {installed && (
        <>
          <hr className="model-menu-separator" />
          <button type="button" role="menuitem" className="model-menu-item model-menu-danger" onClick={choose(onRemove)}>
            {t('models2.menu_remove')}
          </button>
        </>
      )}
    </div>,
    document.body,
  );
}

export function ModelCard({ row, progress, failure, recommendedOfTask, onChanged }: ModelCardProps) {
  const { t } = useTranslation();
  const [menu, setMenu] = useState<{ left: number; top: number } | null>(null);
  const [details, setDetails] = useState(false);
  const [removing, setRemoving] = useState(false);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const { model, rating } = row;
  const recommended = rating?.recommended === true;
  const running = inProgress(row, progress);
  const friendly = friendlyModelName(model);

  useEffect(() => {
    if (removing) cancelRef.current?.focus();
  }, [removing]);

  const openMenu = (place: { left: number; top: number }) => {
    void appCommands.log_ui('model.menu');
    setMenu(place);
  };
  const onContext = (event: ReactMouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
    openMenu(menuPlace({ kind: 'pointer', x: event.clientX, y: event.clientY }));
  };
  const onMore = (event: ReactMouseEvent<HTMLButtonElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    openMenu(menuPlace({ kind: 'button', right: box.right, bottom: box.bottom }));
  };
  const install = async () => {
    await installModel(model.id);
    onChanged();
  };
  const use = async (role: string) => {
    await runWithToast(() => appCommands.model_activate(role, model.id), 'models2.activated');
    onChanged();
  };
  const remove = async () => {
    await runWithToast(() => appCommands.model_remove(model.id), 'models.removed');
    setRemoving(false);
    onChanged();
  };

  let status = t('models.not_installed');
  if (row.installed) status = t(row.activeRoles.length > 0 ? 'models.installed_active' : 'models.installed');
  const explanation =
    recommended && rating?.reason ? capitalised(reasonText(rating.reason, friendly)) : comparisonText(row, recommendedOfTask);
  const light = (value: string | undefined) => value ?? 'yellow';
  const fit = light(rating?.fit);

  return (
    <article
      className={cx('model-card', recommended && 'model-card-recommended')}
      data-model-id={model.id}
      onContextMenu={onContext}
    >
      <header className="model-card-head">
        <div className="model-card-heading">
          <h3 className="model-card-title">{model.name}</h3>
          <p className="model-card-status kit-muted">{status}</p>
        </div>
        {recommended && <Badge tone="brand">{t('models2.our_recommendation_badge')}</Badge>}
        <button type="button" className="model-card-more" aria-label={t('models2.menu_label')} onClick={onMore}>
          ⋯
        </button>
      </header>
      <div className="model-card-lights">
        <TrafficLight light={light(rating?.quality)} label={t(`models.quality_${light(rating?.quality)}`)} />
        {(model.task === 'asr' || model.task === 'llm') && (
          <TrafficLight
            light={light(rating?.speed)}
            label={t('models.speed_line', { time: durationText(rating?.hourSeconds ?? 0) })}
          />
        )}
        <TrafficLight light={fit} label={t(`models.fit_${fit}`)} />
      </div>
      {explanation && <p className="model-card-explain">{explanation}</p>}
      {running ? (
        <div className="model-card-progress">
          <ProgressBar value={progressFraction(progress)} label={model.name} />
          <div className="model-card-progress-line">
            <span className="kit-muted">{phaseText(progress)}</span>
            <button type="button" className="model-card-cancel" onClick={() => void appCommands.model_cancel(model.id).catch(() => undefined)}>
              {t('common.cancel')}
            </button>
          </div>
        </div>
      ) : failure && !row.installed ? (
        <div className="model-card-failure" role="alert">
          <p className="model-card-failure-title">{t('models2.failed_title')}</p>
          <p className="model-card-failure-reason">{errorText(failure)}</p>
          <Button icon="refresh" onClick={install}>
            {t('models2.retry')}
          </Button>
        </div>
      ) : (
        !row.installed && (
          <div className="model-card-actions">
            <Button variant={recommended ? 'primary' : 'secondary'} icon="download" disabled={fit === 'red'} onClick={install}>
              {t('models2.load', { size: sizeGb(model.sizeBytes) })}
            </Button>
          </div>
        )
      )}
      {menu && (
        <CardMenu
          place={menu}
          installed={row.installed}
          roles={rolesToOffer(row)}
          onClose={() => setMenu(null)}
          onDetails={() => setDetails(true)}
          onUse={(role) => void use(role)}
          onRemove={() => setRemoving(true)}
        />
      )}
      <Modal
        open={details}
        onClose={() => setDetails(false)}
        title={model.name}
        footer={<Button onClick={() => setDetails(false)}>{t('common.close')}</Button>}
      >
        <dl className="model-details">
          <dt>{t('models2.detail_version')}</dt>
          <dd>{model.version ?? ''}</dd>
          <dt>{t('models2.detail_size')}</dt>
          <dd>{`${sizeGb(model.sizeBytes)} GB`}</dd>
          <dt>{t('models2.detail_license')}</dt>
          <dd>{model.license ?? ''}</dd>
          <dt>{t('models2.detail_source')}</dt>
          <dd>{model.attribution ?? ''}</dd>
        </dl>
      </Modal>
      <Modal
        open={removing}
        onClose={() => setRemoving(false)}
        title={t('models2.remove_title', { name: friendly })}
        footer={
          <>
            <Button ref={cancelRef} onClick={() => setRemoving(false)}>
              {t('common.cancel')}
            </Button>
            <Button variant="danger" onClick={remove}>
              {t('models2.remove_run')}
            </Button>
          </>
        }
      >
        <p className="model-remove-text">{removalText(row)}</p>
      </Modal>
    </article>
  );
}
