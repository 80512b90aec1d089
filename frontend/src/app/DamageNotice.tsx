import { Button, Modal } from '../kit';
import { useTranslation } from '../i18n';

/** One damaged store file the core set aside: its store and the kept copy. */
export interface DamagedStore {
  store: string;
  file: string;
}

/** Every notice of `next` that `known` does not hold yet, after `known`. */
export function addDamagedStores(known: DamagedStore[], next: unknown): DamagedStore[] {
  if (!Array.isArray(next)) return known;
  const fresh = next.filter(
    (n): n is DamagedStore =>
      typeof n === 'object' && n !== null && typeof n.store === 'string' && typeof n.file === 'string' &&
      !known.some((k) => k.file === n.file),
  );
  return fresh.length === 0 ? known : [...known, ...fresh];
}

export interface DamageNoticeProps {
  stores: DamagedStore[];
  onClose: () => void;
}

/** Which data was started again from empty, and where the damaged copies are kept. */
export function DamageNotice({ stores, onClose }: DamageNoticeProps) {
  const { t } = useTranslation();
  if (stores.length === 0) return null;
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
      <p>{t('damaged.body')}</p>
      <ul>
        {stores.map((s) => (
          <li key={s.file}>
            <strong>{t(`damaged.store.${s.store}`, { defaultValue: s.store })}</strong>{' '}
            <code>{s.file}</code>
          </li>
        ))}
      </ul>
      <p>{t('damaged.kept')}</p>
    </Modal>
  );
}
