import { appCommands, errorText } from '../bridge';
import { Icon } from '../kit';
import { showToast } from '../toast';
import { t } from '../texts';
import type { Vorgang } from './vorgang';

export interface LearnedItem {
  term: string;
  heard: string;
  added: boolean;
  others: number[];
}

export const PROFILE_CHANGED_EVENT = 'dovar-profile-changed';

export interface LearnedNoticeProps {
  id: string;
  items: LearnedItem[];
  onItems: (items: LearnedItem[]) => void;
  onChanged: (next: Vorgang) => void;
  onHold: (held: boolean) => void;
}

export function LearnedNotice({ id, items, onItems, onChanged, onHold }: LearnedNoticeProps) {
  const undo = async (item: LearnedItem) => {
    try {
      await appCommands.vocab_undo(item.term, item.heard);
      onItems(items.filter((i) => i !== item));
      window.dispatchEvent(new Event(PROFILE_CHANGED_EVENT));
      showToast('ok', t('transcript.learned.undone'));
    } catch (error) {
      showToast('bad', errorText(error));
    }
  };
  const replace = async (item: LearnedItem) => {
    try {
      const next = await appCommands.entry_replace_all(id, item.heard, item.term, item.others);
      if (next && typeof next === 'object') onChanged(next as Vorgang);
      const count = item.others.length;
      onItems(items.map((i) => (i === item ? { ...i, others: [] } : i)));
      showToast('ok', t('transcript.learned.replaced', { count }));
    } catch (error) {
      showToast('bad', errorText(error));
    }
  };
  return (
    <div className="learned-notice" role="status" onPointerEnter={() => onHold(true)} onPointerLeave={() => onHold(false)}>
      {items.map((item, i) => (
        <p key={`${item.heard}-${item.term}-${i}`} className="learned-line">
          <Icon name="sparkle" size={13} />
          <span>
            {item.added
              ? t('transcript.learned.added', { term: item.term })
              : t('transcript.learned.remembered', { heard: item.heard, term: item.term })}
          </span>
          <button type="button" className="learned-link" onClick={() => void undo(item)}>
            {t('transcript.learned.undo')}
          </button>
          {item.others.length > 0 && (
            <button type="button" className="learned-link" onClick={() => void replace(item)}>
              {t('transcript.learned.others', { count: item.others.length })}
            </button>
          )}
        </p>
      ))}
    </div>
  );
}
