// The interface texts and the helpers that format values in the interface language.
export {
  initTexts,
  pickLanguage,
  buildTable,
  layOver,
  platformTable,
  bundledSources,
  currentLanguage,
  textInstance,
  type Language,
  type TextTree,
  type TextSources,
} from './texts';
export {
  formatNumber,
  formatEuro,
  formatGigabytes,
  formatByteSize,
  dayDistance,
  relativeDay,
  formatWhen,
  formatDate,
  dayBucket,
  formatDuration,
  type RelativeDay,
  type DayBucket,
  type WhenOptions,
} from './format';
export { t, type TextValues } from '../texts';
export { useTranslation } from 'react-i18next';
