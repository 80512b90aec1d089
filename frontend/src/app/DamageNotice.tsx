import { Button, Modal } from '../kit';
import { useTranslation } from '../i18n';

/**
 * One damaged store file: its store and the kept copy, or, when `refused`, the
 * damaged file itself, which the core left in place because its content exists nowhere else.
 */
export interface DamagedStore {
  store: string;
  file: string;
  refused?: boolean;
}

/** Every notice of `next` that `known` does not hold yet, after `known`. */
export function addDamagedStores(known: DamagedStore[], next: unknown): DamagedStore[] {
  if (!Array.isArray(next)) return known;
  const fresh = next.filter(
    (n): n is DamagedStore =>
      typeof n === 'object' && n !== null && typeof n.store === 'string' && typeof n.file === 'string' &&
      !known.some((k) => k.file === n.file),
  );
  if (fresh.length === 0) return known;
  return [...known, ...fresh.map((n) => ({ store: n.store, file: n.file, refused: n.refused === true }))];
}

function StoreList({ stores }: { stores: DamagedStore[] }) {
  const { t } = useTranslation();
  return (
    <ul>
      {stores.map((s) => (
        <li key={s.file}>
          <strong>{t(`damaged.store.${s.store}`, { defaultValue: s.store })}</strong> <code>{s.file}</code>
        </li>
      ))}
    </ul>
  );
}

export interface DamageNoticeProps {
  stores: DamagedStore[];
  onClose: () => void;
}

/** Which data was started again from empty and where the damaged copies are kept; which damaged files were left as they are. */
export function DamageNotice({ stores, onClose }: DamageNoticeProps) {
  const { t } = useTranslation();
  if (stores.length === 0) return null;
  const reset = stores.filter((s) => s.refused !== true);
  const refused = stores.filter((s) => s.refused === true);
  return (
    <Modal
      open
      onClose={onClose}
      title={t('damaged.title')}
      className="damage-notice"
      footer={
        <Button variant="primary" onClick={onClose}>
          {t('damaged.ok')}
        </Button>
      }
    >
      {reset.length > 0 && (
        <div className="damage-notice-reset">
          <p>{t('damaged.body')}</p>
          <StoreList stores={reset} />
          <p>{t('damaged.kept')}</p>
        </div>
      )}
      {refused.length > 0 && (
        <div className="damage-notice-refused">
          <p>{t('damaged.refused')}</p>
          <StoreList stores={refused} />
        </div>
      )}
    </Modal>
  );
}
