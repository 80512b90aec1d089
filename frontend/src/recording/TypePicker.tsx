import { appCommands, runWithToast, typesCache, useEventCache } from '../bridge';
import { Icon, Select } from '../kit';
import { BUILTIN_CATEGORIES, effectiveType, type RecordingType } from '../library/recordingType';
import { t } from '../texts';
import type { Vorgang } from './vorgang';

export interface TypeOption {
  value: string;
  label: string;
  base: string;
}

/** The types to choose from: the list, or the three categories while it is unknown. */
export function typeOptions(types: readonly RecordingType[] | undefined): TypeOption[] {
  if (!types) return BUILTIN_CATEGORIES.map((c) => ({ value: c, label: t(`category.${c}`), base: c }));
  return types.map((ty) => ({
    value: ty.id,
    label: ty.builtin && (BUILTIN_CATEGORIES as readonly string[]).includes(ty.id) ? t(`category.${ty.id}`) : (ty.name ?? ty.id),
    base: ty.base ?? ty.id,
  }));
}

/** The toast after a type change, by the chosen type's base. */
export function typeChangedKey(base: string | undefined): string {
  return base === 'dictation' ? 'category.changed_dictation' : 'category.changed';
}

export interface TypePickerProps {
  vorgang: Vorgang;
  onChanged: (next: Vorgang) => void;
}

export function TypePicker({ vorgang, onChanged }: TypePickerProps) {
  const types = useEventCache(typesCache) as RecordingType[] | undefined;
  const options = typeOptions(types);
  const value = effectiveType(vorgang, types);
  const own = vorgang.typeId ? types?.find((ty) => ty.id === vorgang.typeId) : undefined;
  const name = own ? (typeOptions([own])[0]?.label ?? own.id) : '';
  const percent = typeof vorgang.typeConfidence === 'number' ? Math.round(vorgang.typeConfidence) : null;

  const apply = async (answer: Promise<unknown>) => {
    const next = await answer;
    if (next && typeof next === 'object') onChanged(next as Vorgang);
  };
  const choose = (next: string) => {
    const base = options.find((o) => o.value === next)?.base;
    return runWithToast(() => apply(appCommands.entry_category_set(vorgang.id, next)), typeChangedKey(base));
  };
  const reject = () => runWithToast(() => apply(appCommands.type_reject(vorgang.id)), 'types.rejected');
  const confirm = () => runWithToast(() => apply(appCommands.type_confirm(vorgang.id, vorgang.typeId)), 'types.confirmed');

  return (
    <span className="type-picker">
      <Select label={t('category.label')} value={value} options={options} onChange={(next) => void choose(next)} />
      {own && vorgang.typeState === 'auto' && (
        <span className="type-picker-detected">
          <Icon name="sparkle" size={13} />
          <span>{percent !== null ? t('types.detected_percent', { name, percent }) : t('types.detected', { name })}</span>
          <button type="button" className="type-picker-link" onClick={() => void reject()}>
            {t('types.undo')}
          </button>
        </span>
      )}
      {own && vorgang.typeState === 'suggested' && (
        <span className="type-picker-suggested" title={t('types.suggested_hint')}>
          <Icon name="sparkle" size={13} />
          <span>{t('types.suggested', { name })}</span>
          {percent !== null && <span className="tabular">{percent} %</span>}
          <button type="button" className="type-picker-icon" aria-label={t('types.confirm')} onClick={() => void confirm()}>
            <Icon name="check" size={13} />
          </button>
          <button type="button" className="type-picker-icon" aria-label={t('types.reject')} onClick={() => void reject()}>
            <Icon name="x" size={13} />
          </button>
        </span>
      )}
    </span>
  );
}
